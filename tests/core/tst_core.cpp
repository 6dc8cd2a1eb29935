/*
 * Checks the event bus, the log, background work and the file helpers that keep opens and
 * owner-only folders in bounds. A slot ending in _data fills the rows that the slot of the same
 * name then fetches. Tests make their own bus, context object and temporary folder, while the log
 * instance and the work pool are shared by the whole process. Where worker threads take part, a
 * test first joins them and then lets the event loop run, since results and events from other
 * threads are delivered only there.
 */
#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/beneathfs.h"
#include "core/app/ownerfolder.h"
#include "core/events/eventbus.h"
#include "core/events/textcut.h"
#include "tests/support/plantedfile.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QProcess>
#include <QScopeGuard>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimeZone>
#include <QTest>

#include <atomic>
#include <limits>
#include <memory>

#ifdef Q_OS_UNIX
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#endif

namespace {
// `threads` threads publish `each` events each, numbered by "i", the thread's
// number as the task id; true once all have finished.
bool publishFromThreads(EventBus *bus, int threads, int each)
{
    // Threads start as soon as they are created, so their publishing overlaps. The bus pointer
    // stays valid for them because they are waited for before the return.
    QList<QThread *> started;
    for (int t = 0; t < threads; ++t) {
        started << QThread::create([bus, t, each] {
            for (int i = 0; i < each; ++i)
                bus->publish(QStringLiteral("c.e"), QString::number(t), QJsonObject{{QStringLiteral("i"), i}});
        });
        started.last()->start();
    }
    bool finished = true;
    for (QThread *t : started) {
        // The wait stands left of the && so that one thread's time-out does not skip the wait for
        // those after it.
        finished = t->wait(60000) && finished;
        delete t;
    }
    return finished;
}
} // namespace

// Qt Test runs the private slots in the order they are declared here, calling a _data slot before
// its namesake. Helpers must therefore stay out of this section, or they would run as tests.
class TestCore : public QObject {
    Q_OBJECT
private slots:
    void regularFileNameWithNul();
    void regularFileRefusalSaysWhy_data();
    void regularFileRefusalSaysWhy();
    void openForReadingStaysBeneath_data();
    void openForReadingStaysBeneath();
    void openat2RefusedBySandboxFallsBack();
    // Event bus
    void emptyBus();
    void eventsAfterWindows_data();
    void eventsAfterWindows();
    void historyKeepsNewest2000();
    void historyKeptWithinItsBytes_data();
    void historyKeptWithinItsBytes();
    void textGivenApartIsPublishedAsInThePayload_data();
    void textGivenApartIsPublishedAsInThePayload();
    void textGivenApartIsCutAsInThePayload_data();
    void textGivenApartIsCutAsInThePayload();
    void historyCutKeepsColourSequencesWhole_data();
    void historyCutKeepsColourSequencesWhole();
    void longTextGoesOutInPiecesKeptWhole_data();
    void longTextGoesOutInPiecesKeptWhole();
    void piecesKeepTheHistoryInItsBytes_data();
    void piecesKeepTheHistoryInItsBytes();
    void sameThreadDeliveryIsImmediate();
    void workerPublishIsDeliveredOnBusThread();
    void concurrentPublishersKeepOrderAndLoseNothing_data();
    void concurrentPublishersKeepOrderAndLoseNothing();
    void concurrentPublishersPastTheHistory();
    void quietThreadsEventsAreReleased();
    void nestedPublishFromSubscriber();
    void eventJsonForm();

    // Log
    void levelLineFormats_data();
    void levelLineFormats();
    void errorGoesToLogThenOutput();
    void stampIsLocalTime();
    void outputLineFormat();
    void workerLinesArriveQueued();

    // Async work
    void nullContextOrEmptyWorkRunsNothing();
    void resultArrivesOnContextThreadLater();
    void emptyDoneStillRuns();
    void destroyedContextDropsResult();
    void completionsFollowFinishOrder();
    void voidForm();
    void blockedWorkLeavesPaintingFree();

    // Owner-only folders
    void ownerFolderStaysInsideContainer_data();
    void ownerFolderStaysInsideContainer();
    void ownerFolderRefusesForeignOrOpen_data();
    void ownerFolderRefusesForeignOrOpen();
};

// Numbers start at 1, so 0 serves both as "nothing published yet" and as the position from which a
// reader gets everything.
void TestCore::emptyBus()
{
    EventBus bus;
    QCOMPARE(bus.latestSeq(), 0);
    QVERIFY(bus.eventsAfter(0, 100).isEmpty());
    QCOMPARE(bus.publish(QStringLiteral("a.b"), {}, {}).seq, 1);
    QCOMPARE(bus.latestSeq(), 1);
}

// A name cut at its NUL by the kernel would read another file.
void TestCore::regularFileNameWithNul()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("a")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("secret");
    file.close();
    const QByteArray plain = QFile::encodeName(file.fileName());
    // The plain name is read first, to show that the refusal below comes from the NUL and not from
    // the file itself.
    QCOMPARE(BeneathFs::readRegularFile(-1, plain, 100, BeneathFs::NoReadFlags).value_or(QByteArray()),
             QByteArray("secret"));
    // The length of 6 is given because the literal would otherwise end at its leading NUL. Up to
    // that NUL the name is the very file just read, so a reader that passed it on as a C string
    // would succeed.
    QVERIFY(!BeneathFs::readRegularFile(-1, plain + QByteArray("\0/../b", 6), 100, BeneathFs::NoReadFlags));
}

// Lets the enum travel through a test column and QFETCH.
Q_DECLARE_METATYPE(BeneathFs::ReadError)

void TestCore::regularFileRefusalSaysWhy_data()
{
    using BeneathFs::ReadError;
    QTest::addColumn<QString>("kind");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<ReadError>("error");
    QTest::addColumn<QString>("text");
    // With WholeFileOnly a file past the cap is an error. Without it the read gives the first
    // bytes up to the cap, which is why the sparse file appears in two rows with opposite
    // outcomes.
    const uint whole = BeneathFs::WholeFileOnly;
    const uint follow = BeneathFs::FollowLinks | BeneathFs::WholeFileOnly;
    const QString notRegular = QStringLiteral("not a regular file");
    // The kind "none" plants nothing, so the path leads nowhere.
    QTest::newRow("missing") << QStringLiteral("none") << whole << ReadError::Missing << QStringLiteral("missing");
    QTest::newRow("named pipe") << QStringLiteral("fifo") << whole << ReadError::NotRegularFile << notRegular;
    QTest::newRow("link to a named pipe, followed")
        << QStringLiteral("fifo link") << follow << ReadError::NotRegularFile << notRegular;
    QTest::newRow("link to a named pipe, not followed")
        << QStringLiteral("fifo link") << whole << ReadError::NotRegularFile << notRegular;
    QTest::newRow("folder") << QStringLiteral("folder") << follow << ReadError::NotRegularFile << notRegular;
    QTest::newRow("sparse 256 MiB file, whole only")
        << QStringLiteral("sparse") << whole << ReadError::TooLarge << QStringLiteral("larger than 4 MiB");
    QTest::newRow("sparse 256 MiB file, head") << QStringLiteral("sparse") << uint(BeneathFs::NoReadFlags)
                                               << ReadError::None << QString();
}

// Every refusal comes with its reason, and none waits on the pipe.
void TestCore::regularFileRefusalSaysWhy()
{
    QFETCH(QString, kind);
    QFETCH(uint, flags);
    QFETCH(BeneathFs::ReadError, error);
    QFETCH(QString, text);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f"));
    if (kind != QLatin1String("none"))
        plantFile(path, kind, QByteArray("x"));
    // 4 shifted left by 20 is 4194304 bytes, the 4 MiB that the TooLarge text names.
    const qint64 cap = qint64(4) << 20;
    // Starts as Failed, a value no row expects, so a call that leaves the reason unset fails the
    // comparison.
    BeneathFs::ReadError why = BeneathFs::ReadError::Failed;
    const std::optional<QByteArray> bytes = BeneathFs::readRegularFile(-1, QFile::encodeName(path), cap, flags, &why);
    QCOMPARE(why, error);
    QCOMPARE(BeneathFs::readErrorText(why, cap), text);
    // The holes of a sparse file read as zero bytes, so the head is the cap's length in zeros.
    if (error == BeneathFs::ReadError::None)
        QCOMPARE(bytes.value_or(QByteArray()), QByteArray(cap, '\0'));
    else
        QVERIFY(!bytes);
}

void TestCore::openForReadingStaysBeneath_data()
{
    // An empty "read" column means the open itself must be refused; other rows give the file's
    // content.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("walk");
    QTest::addColumn<QByteArray>("read");
    // The same four names go through both ways of opening, openat2 and the component walk, since
    // both have to keep the same bounds.
    for (const bool walk : {false, true}) {
        const char *how = walk ? ", component walk" : ", openat2";
        QTest::newRow(qPrintable(QStringLiteral("a file in a folder%1").arg(how))) << "sub/in.txt" << walk << QByteArray("inside");
        QTest::newRow(qPrintable(QStringLiteral("a link leading out%1").arg(how))) << "out.txt" << walk << QByteArray();
        QTest::newRow(qPrintable(QStringLiteral("a folder link leading out%1").arg(how))) << "away/secret.txt" << walk
                                                                                         << QByteArray();
        QTest::newRow(qPrintable(QStringLiteral("dot-dot out%1").arg(how))) << "sub/../../outside/secret.txt" << walk
                                                                            << QByteArray();
    }
    // This row exists for openat2 alone: the walk is not asked to follow a link, even one that
    // stays inside.
    QTest::newRow("a link that stays inside, openat2") << "inner.txt" << false << QByteArray("inside");
}

// What is opened is below the base, whatever links the path passes.
void TestCore::openForReadingStaysBeneath()
{
    QFETCH(QString, name);
    QFETCH(bool, walk);
    QFETCH(QByteArray, read);
    QTemporaryDir dir;
    // The base and the folder outside it are siblings, so that "sub/../../outside" climbs from sub
    // to the base, then to their shared parent, and reaches a file that does exist. A refusal then
    // comes from the bounds, not from a missing file.
    const QString base = dir.filePath(QStringLiteral("base"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/sub")) && QDir().mkpath(outside));
    for (const auto &[path, text] : {std::pair{base + QStringLiteral("/sub/in.txt"), QByteArray("inside")},
                                     std::pair{outside + QStringLiteral("/secret.txt"), QByteArray("secret")}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    }
    QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), base + QStringLiteral("/out.txt")));
    QVERIFY(QFile::link(outside, base + QStringLiteral("/away")));
    // The target is relative, so it resolves from the base folder. The two links above have
    // absolute targets outside it.
    QVERIFY(QFile::link(QStringLiteral("sub/in.txt"), base + QStringLiteral("/inner.txt")));
    BeneathFs::setOpenat2Disabled(walk);
    // The switch outlives this row, and a failing check returns early. The guard puts it back in
    // either case, so later rows do not inherit the walk.
    const auto restore = qScopeGuard([] { BeneathFs::setOpenat2Disabled(false); });
    const BeneathFs::Fd folder = BeneathFs::openBase(base);
    QVERIFY(folder.isValid());
    const BeneathFs::Fd fd = BeneathFs::openForReading(folder.get(), name);
    // Refusal is itself the result for the rows with no content, and those end here.
    QCOMPARE(fd.isValid(), !read.isEmpty());
    if (!fd.isValid())
        return;
    char buffer[64];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A failed read gives -1, and QByteArray takes a negative length as a request to look for a
    // terminating NUL, which the buffer need not have. Clamping to 0 turns the failure into an
    // empty text that does not match.
    QCOMPARE(QByteArray(buffer, int(qMax<ssize_t>(n, 0))), read);
}

// A sandbox that answers openat2 with EPERM, as some container filters do,
// is taken for a kernel without it: the component walk runs, links stay out.
// In a child, which alone takes the filter.
void TestCore::openat2RefusedBySandboxFallsBack()
{
    // The variable tells the two processes apart. The parent starts this same program with only
    // this test and judges its exit code; the child finds the variable set and goes on to the real
    // checks below.
    if (!qEnvironmentVariableIsSet("VORLEX_OPENAT2_REFUSED")) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VORLEX_OPENAT2_REFUSED"), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(env);
        // Both output channels are merged so that the failure message below shows everything the
        // child wrote.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("openat2RefusedBySandboxFallsBack")});
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, child.readAll().constData());
        return;
    }
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("base"));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/sub")) && QDir().mkpath(dir.filePath(QStringLiteral("outside"))));
    QFile file(base + QStringLiteral("/sub/in.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("inside") == 6);
    file.close();
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("outside")), base + QStringLiteral("/away")));
    // The base is opened before the filter goes in; what follows the filter works from this
    // descriptor.
    const BeneathFs::Fd folder = BeneathFs::openBase(base);
    QVERIFY(folder.isValid());
    // This thread alone: openat2 answers EPERM, every other call passes.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The filter loads the system call's number and compares it. On openat2 it jumps 0 statements
    // and reaches the one returning EPERM; on any other number it jumps 1 and reaches the one that
    // allows the call. The length counts statements, four here, not bytes.
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    // Without this flag the kernel takes a filter only from a process with extra privileges.
    QCOMPARE(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    // A filter cannot be taken off again, so installing it in the parent would affect the tests
    // that run after this one.
    QCOMPARE(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
    const BeneathFs::Fd sub = BeneathFs::openFolder(folder.get(), QStringLiteral("sub"), false);
    QVERIFY(sub.isValid());
    const BeneathFs::Fd read = BeneathFs::openForReading(folder.get(), QStringLiteral("sub/in.txt"));
    QVERIFY(read.isValid());
    char buffer[16];
    // The read is an argument of the constructor, so it has filled the buffer before the bytes are
    // copied out of it.
    QCOMPARE(QByteArray(buffer, int(::read(read.get(), buffer, sizeof buffer))), QByteArray("inside"));
    // The fallback still has to refuse a folder link that leads out of the base.
    QVERIFY(!BeneathFs::openFolder(folder.get(), QStringLiteral("away"), false).isValid());
    // What cannot tell says so, and the caller checks its own open.
    QVERIFY(!BeneathFs::openLinkFreeFolder(folder.get(), "sub").isValid());
    // Compared straight after the failed call, as a later system call may overwrite errno.
    QCOMPARE(errno, ENOSYS);
}

// The bus under test holds events 1 to 10. After 7 with a limit of 100 the answer is 8, 9 and 10,
// so "after" is exclusive and the limit is only an upper bound. The rows with the largest and
// smallest values catch arithmetic on "after", such as adding 1, that would overflow.
void TestCore::eventsAfterWindows_data()
{
    QTest::addColumn<qint64>("after");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<qint64>>("expected");
    QTest::newRow("oldest three first") << qint64(0) << 3 << QList<qint64>{1, 2, 3};
    QTest::newRow("tail after 7") << qint64(7) << 100 << QList<qint64>{8, 9, 10};
    QTest::newRow("negative after reads from oldest") << qint64(-5) << 2 << QList<qint64>{1, 2};
    QTest::newRow("zero limit") << qint64(3) << 0 << QList<qint64>{};
    QTest::newRow("negative limit") << qint64(3) << -1 << QList<qint64>{};
    QTest::newRow("after latest") << qint64(10) << 10 << QList<qint64>{};
    QTest::newRow("beyond latest") << qint64(99) << 10 << QList<qint64>{};
    QTest::newRow("largest after") << std::numeric_limits<qint64>::max() << 10 << QList<qint64>{};
    QTest::newRow("smallest after") << std::numeric_limits<qint64>::min() << 2 << QList<qint64>{1, 2};
}

// Ten events stay far below the count at which the history drops its oldest, so a number missing
// from an answer is due to the window asked for.
void TestCore::eventsAfterWindows()
{
    QFETCH(qint64, after);
    QFETCH(int, limit);
    QFETCH(QList<qint64>, expected);
    EventBus bus;
    for (int i = 0; i < 10; ++i)
        bus.publish(QStringLiteral("t.e"), {}, {});
    QList<qint64> got;
    for (const BusEvent &e : bus.eventsAfter(after, limit))
        got << e.seq;
    QCOMPARE(got, expected);
}

void TestCore::historyKeepsNewest2000()
{
    // One event more than the history holds. Event 1, with "i" of 0, falls out, and 2 to 2001
    // remain, each with an "i" one below its number.
    EventBus bus;
    for (int i = 0; i < 2001; ++i)
        bus.publish(QStringLiteral("t.e"), {}, QJsonObject{{QStringLiteral("i"), i}});
    const QList<BusEvent> all = bus.eventsAfter(0, 5000);
    QCOMPARE(all.size(), 2000);
    QCOMPARE(all.first().seq, 2);
    QCOMPARE(all.last().seq, 2001);
    QCOMPARE(all.first().payload.value(QStringLiteral("i")).toInt(), 1);
    // A reader whose position fell out of the window starts at the oldest kept.
    QCOMPARE(bus.eventsAfter(1, 1).first().seq, 2);
    // Exactly inside the window nothing is skipped: after 1999 comes 2000.
    QCOMPARE(bus.eventsAfter(1999, 10).first().seq, 2000);
}

namespace {
// Bytes of the texts a kept payload holds, two a character.
qsizetype textBytes(const QJsonValue &value)
{
    // Counts two bytes for a UTF-16 unit.
    if (value.isString())
        return value.toString().size() * 2;
    // Walks objects and arrays to any depth and counts object keys as well as string values;
    // numbers, booleans and null add nothing. For {"delta": "ab"} it gives 5 * 2 for the key and 2
    // * 2 for the value, 14 bytes.
    qsizetype bytes = 0;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            bytes += it.key().size() * 2 + textBytes(it.value());
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            bytes += textBytes(item);
    }
    return bytes;
}

// Finds the long text in either payload shape that historyKeptWithinItsBytes publishes: directly
// under "delta", or as the first entry of the result's "output" array.
QString textOf(const QJsonObject &payload)
{
    if (payload.contains(QStringLiteral("delta")))
        return payload.value(QStringLiteral("delta")).toString();
    return payload.value(QStringLiteral("result")).toObject().value(QStringLiteral("output")).toArray().first().toString();
}
} // namespace

void TestCore::historyKeptWithinItsBytes_data()
{
    // "events" is the count for one thread, so the last row publishes 400 in all. "characters" are
    // UTF-16 units of two bytes: 300 deltas of 1 MiB characters come to 600 MiB of text.
    QTest::addColumn<int>("events");
    QTest::addColumn<qsizetype>("characters");
    QTest::addColumn<bool>("nested");
    QTest::addColumn<int>("threads");
    QTest::newRow("one delta of 32 MiB") << 1 << qsizetype(32) * 1024 * 1024 << false << 1;
    QTest::newRow("three hundred deltas of 1 MiB") << 300 << qsizetype(1024) * 1024 << false << 1;
    QTest::newRow("tool output deep in the payload") << 120 << qsizetype(1024) * 1024 << true << 1;
    QTest::newRow("deltas of 1 MiB from four threads") << 100 << qsizetype(1024) * 1024 << false << 4;
}

void TestCore::historyKeptWithinItsBytes()
{
    QFETCH(int, events);
    QFETCH(qsizetype, characters);
    QFETCH(bool, nested);
    QFETCH(int, threads);
    EventBus bus;
    // A plain integer is enough even with four publishers, because the receiver runs on the bus's
    // thread, which is also the one reading it.
    qsizetype received = 0;
    connect(&bus, &EventBus::eventPublished, this,
            [&](const BusEvent &e) { received += textOf(e.payload).size(); });
    const auto publishAll = [&bus, events, characters, nested] {
        // A text is its filler letter followed by eight digits. Number 27 is a run of "b" ending
        // in "00000027", and the total length stays equal to "characters".
        for (int i = 0; i < events; ++i) {
            // Every text ends in its own number: the end of each stays.
            const QString text = QString(characters - 8, QLatin1Char('a' + i % 26))
                                 + QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0'));
            const QJsonObject payload =
                nested ? QJsonObject{{QStringLiteral("tool"), QStringLiteral("Shell")},
                                     {QStringLiteral("result"),
                                      QJsonObject{{QStringLiteral("output"), QJsonArray{text}},
                                                  {QStringLiteral("exit_code"), 0}}}}
                       : QJsonObject{{QStringLiteral("delta"), text}};
            bus.publish(nested ? QStringLiteral("agent.tool_finished") : QStringLiteral("agent.token"),
                        QStringLiteral("task-%1").arg(i % 8), payload);
        }
    };
    if (threads == 1) {
        publishAll();
        // Delivery on the publishing thread happens inside publish, so the sum is complete without
        // running the event loop.
        QCOMPARE(received, qsizetype(events) * characters);
    } else {
        QList<QThread *> workers;
        // Each thread runs its own copy of the lambda, but all copies refer to the one bus.
        for (int t = 0; t < threads; ++t)
            workers << QThread::create(publishAll);
        for (QThread *w : std::as_const(workers))
            w->start();
        for (QThread *w : std::as_const(workers)) {
            QVERIFY(w->wait(60000));
            delete w;
        }
        // Receivers get every text whole, on the bus's thread.
        QTRY_COMPARE_WITH_TIMEOUT(received, qsizetype(events) * threads * characters, 20000);
    }

    const int published = events * threads;
    // At most 400 events are published, below the history's count limit, so whatever shrinks here
    // is cut for its bytes.
    const QList<BusEvent> kept = bus.eventsAfter(0, published);
    // Every event keeps its place and number: a reader replaying misses none.
    QCOMPARE(kept.size(), published);
    for (int i = 0; i < kept.size(); ++i)
        QCOMPARE(kept.at(i).seq, qint64(i + 1));
    qsizetype bytes = 0;
    int cut = 0;
    // With one thread, an event's number less 1 is the index its text ends in. With four threads
    // the numbers interleave and say nothing of the index, so the check on the ending lets those
    // rows pass.
    for (const BusEvent &e : kept) {
        bytes += textBytes(e.payload);
        const qint64 gone = qint64(e.payload.value(QStringLiteral("cut_characters")).toDouble());
        const QString text = textOf(e.payload);
        if (gone > 0) {
            ++cut;
            QVERIFY2(text.contains(QStringLiteral("characters cut]")), qPrintable(text.left(200)));
            // What is kept and what is said to be cut make the whole text.
            const qsizetype from = text.indexOf(QStringLiteral("\n[…"));
            // 16 is the length of "characters cut]" with its line break, so the range covers the
            // whole marker. What lies outside it is the text that was kept; shown and cut together
            // may exceed the original by up to 64 characters but must not fall short of it.
            const qsizetype to = text.indexOf(QStringLiteral("characters cut]\n"), from) + 16;
            QVERIFY(from >= 0 && to > from);
            const qsizetype shown = text.size() - (to - from);
            QVERIFY2(shown + gone >= characters && shown + gone <= characters + 64,
                     qPrintable(QStringLiteral("%1 shown, %2 cut of %3").arg(shown).arg(gone).arg(characters)));
        } else {
            QCOMPARE(text.size(), characters);
        }
        // The end of every text stays.
        QVERIFY(text.endsWith(QStringLiteral("%1").arg(int((e.seq - 1) % events), 8, 10, QLatin1Char('0')))
                || threads > 1);
    }
    // Makes sure the row really went past the bound; without a cut the checks above would hold for
    // an idle history.
    QVERIFY(cut > 0);
    QVERIFY2(bytes <= EventBus::kHistoryBytes,
             qPrintable(QStringLiteral("%1 MB kept for a bound of %2 MB")
                            .arg(bytes / 1000000)
                            .arg(EventBus::kHistoryBytes / 1000000)));
    // The bus's own count must cover at least the text found here, and may pass the bound by no
    // more than 512 bytes for each event kept.
    QVERIFY(bus.historyBytes() >= bytes);
    QVERIFY(bus.historyBytes() <= EventBus::kHistoryBytes + kept.size() * 512);
    // The newest event keeps most of its text.
    QVERIFY(textOf(kept.last().payload).size() >= EventBus::kHistoryTextLimit);
}

// The rows circle the limit from both sides and vary what stands beside the text. The test
// compares two buses with each other, so no row has to state what a cut text looks like.
void TestCore::textGivenApartIsPublishedAsInThePayload_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonObject>("payload");
    const qsizetype limit = EventBus::kHistoryTextLimit;
    const QJsonObject stream{{QStringLiteral("stream"), QStringLiteral("stdout")}};
    QTest::newRow("short") << QStringLiteral("built\n") << stream;
    QTest::newRow("empty") << QString() << stream;
    QTest::newRow("at the limit") << QString(limit, QLatin1Char('x')) << stream;
    QTest::newRow("past the limit") << QString(limit + 1, QLatin1Char('x')) << stream;
    // A pair on each side of both cuts stays whole.
    const QString pairs = QString(limit / 2 - 1, QLatin1Char('a')) + QStringLiteral("\U0001F600\U0001F600")
        + QString(limit, QLatin1Char('b')) + QStringLiteral("\U0001F600\U0001F600")
        + QString(limit / 2 - 1, QLatin1Char('c'));
    // The first pair starts at limit / 2 - 1, so a head of limit / 2 characters would end between
    // its two halves. The end of the text mirrors this: limit / 2 - 1 letters follow the last
    // pair, and a tail of limit / 2 would start with its second half.
    QTest::newRow("pairs at both cuts") << pairs << stream;
    QTest::newRow("non-ASCII past the limit") << QString(limit * 2, QChar(0x00E9)) << stream;
    QJsonObject longBeside = stream;
    // This note is itself past the limit, so the history has to cut a text in the payload as well
    // as the one given apart.
    longBeside.insert(QStringLiteral("note"), QString(limit + 10, QLatin1Char('n')));
    QTest::newRow("another long text beside") << QStringLiteral("short") << longBeside;
    QTest::newRow("both long") << QString(limit * 3, QLatin1Char('y')) << longBeside;
    QJsonObject cutBefore = stream;
    // The payload already carries a cut count when it is published, as it would after an earlier
    // cut.
    cutBefore.insert(QStringLiteral("cut_characters"), 7);
    QTest::newRow("cut before, cut again") << QString(limit + 100, QLatin1Char('z')) << cutBefore;
    QJsonObject sameKey = stream;
    // The text given apart has to replace this value, as inserting under the same key does.
    sameKey.insert(QStringLiteral("chunk"), QStringLiteral("replaced"));
    QTest::newRow("key already in the payload") << QStringLiteral("new") << sameKey;
}

// Publishes the same event twice, once with the text inside the payload and once with the text as
// its own argument. Nothing a caller can observe may tell the two apart: the returned event, the
// delivered one, the kept one or the byte count.
void TestCore::textGivenApartIsPublishedAsInThePayload()
{
    QFETCH(QString, text);
    QFETCH(QJsonObject, payload);
    const QString key = QStringLiteral("chunk");
    QJsonObject whole = payload;
    whole.insert(key, text);
    EventBus inside;
    EventBus apart;
    QList<BusEvent> received;
    connect(&apart, &EventBus::eventPublished, this, [&received](const BusEvent &e) { received.append(e); });
    const BusEvent a = inside.publish(QStringLiteral("terminal.output"), QStringLiteral("t"), whole);
    const BusEvent b = apart.publish(QStringLiteral("terminal.output"), QStringLiteral("t"), payload, key, text);
    QCOMPARE(b.payload, whole);
    QCOMPARE(b.seq, a.seq);
    QCOMPARE(received.size(), 1);
    // Receivers get the full text even where the history keeps a cut one.
    QCOMPARE(received.first().payload, whole);
    const QList<BusEvent> keptInside = inside.eventsAfter(0, 10);
    const QList<BusEvent> keptApart = apart.eventsAfter(0, 10);
    QCOMPARE(keptApart.size(), 1);
    QCOMPARE(keptApart.first().payload, keptInside.first().payload);
    // Equal counts matter because the byte count decides when old events are cut. If the two ways
    // counted differently, they would cut at different times.
    QCOMPARE(apart.historyBytes(), inside.historyBytes());
}

void TestCore::longTextGoesOutInPiecesKeptWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pieces");
    const qsizetype limit = EventBus::kHistoryTextLimit;
    const QString pair = QStringLiteral("\U0001F600");
    QTest::newRow("short") << QStringLiteral("built\n") << 1;
    QTest::newRow("at the limit") << QString(limit, QLatin1Char('x')) << 1;
    QTest::newRow("one past the limit") << QString(limit + 1, QLatin1Char('x')) << 2;
    // The pair would take the last place before the cut and the first after it. The first piece
    // therefore stops at limit - 1 characters, and the pair opens the second.
    QTest::newRow("a pair across the first cut")
        << QString(limit - 1, QLatin1Char('a')) + pair + QString(10, QLatin1Char('b')) << 2;
    // Here the pair ends exactly at the limit, so the first piece is full and the second holds
    // just the "b".
    QTest::newRow("a pair just before the cut") << QString(limit - 2, QLatin1Char('a')) + pair + QStringLiteral("b") << 2;
    QTest::newRow("non-ASCII, three and a half limits") << QString(limit * 3 + limit / 2, QChar(0x00E9)) << 4;
}

// A text longer than the history keeps goes out in pieces: receivers get all
// of it in order, and the history keeps each piece as it went out, uncut.
void TestCore::longTextGoesOutInPiecesKeptWhole()
{
    QFETCH(QString, text);
    QFETCH(int, pieces);
    const QString key = QStringLiteral("chunk");
    const QJsonObject payload{{QStringLiteral("stream"), QStringLiteral("stdout")}};
    EventBus bus;
    QList<BusEvent> received;
    connect(&bus, &EventBus::eventPublished, this, [&received](const BusEvent &e) { received.append(e); });
    // Everything is published on the bus's own thread, so the pieces have all been received when
    // this returns.
    bus.publishInPieces(QStringLiteral("terminal.output"), QStringLiteral("t"), payload, key, text);
    QCOMPARE(received.size(), pieces);
    QString joined;
    for (const BusEvent &event : std::as_const(received)) {
        const QString piece = event.payload.value(key).toString();
        QVERIFY(!piece.isEmpty() && piece.size() <= EventBus::kHistoryTextLimit);
        // No piece starts or ends inside a pair.
        QVERIFY(!piece.front().isLowSurrogate() && !piece.back().isHighSurrogate());
        // The rest of the payload goes with each piece, not only with the first.
        QCOMPARE(event.payload.value(QStringLiteral("stream")).toString(), QStringLiteral("stdout"));
        joined += piece;
    }
    QCOMPARE(joined, text);
    const QList<BusEvent> kept = bus.eventsAfter(0, 100);
    QCOMPARE(kept.size(), pieces);
    for (int i = 0; i < pieces; ++i) {
        QCOMPARE(kept.at(i).payload, received.at(i).payload);
        // A piece fits the history's limit for one text, so none may carry the mark of a cut.
        QVERIFY(!kept.at(i).payload.contains(QStringLiteral("cut_characters")));
    }

    // A caller that went away stops the pieces after the one it saw.
    EventBus stopped;
    int published = 0;
    connect(&stopped, &EventBus::eventPublished, this, [&published](const BusEvent &) { ++published; });
    // The callback says whether to go on. Once the first piece has been delivered the count is 1,
    // the answer turns false and the rest stays unpublished. Rows of a single piece end at the
    // same count.
    stopped.publishInPieces(QStringLiteral("terminal.output"), QStringLiteral("t"), payload, key, text,
                            [&published] { return published == 0; });
    QCOMPARE(published, 1);
}

// Both texts are 2,000,000 UTF-16 units long: a million pairs take two units each. The second row
// adds that no cut may fall inside a pair.
void TestCore::piecesKeepTheHistoryInItsBytes_data()
{
    QTest::addColumn<QString>("text");
    const QString pair = QStringLiteral("\U0001F600");
    QTest::newRow("2 M characters of ASCII") << QString(2'000'000, QLatin1Char('x'));
    QTest::newRow("2 M characters of pairs") << pair.repeated(1'000'000);
}

// Texts of many pieces each, far past the history's bytes: every piece keeps
// its place and number, the history stays within its bytes, the oldest cut
// and the newest whole.
void TestCore::piecesKeepTheHistoryInItsBytes()
{
    QFETCH(QString, text);
    const QString key = QStringLiteral("chunk");
    const QJsonObject payload{{QStringLiteral("stream"), QStringLiteral("stdout")}};
    EventBus bus;
    const int texts = 24;
    for (int i = 0; i < texts; ++i)
        bus.publishInPieces(QStringLiteral("terminal.output"), QStringLiteral("t"), payload, key, text);
    const QList<BusEvent> kept = bus.eventsAfter(0, EventBus::kHistoryLimit);
    // The highest number equals the number of events kept, so none was dropped for the count
    // limit.
    QCOMPARE(kept.size(), int(bus.latestSeq()));
    // Whole division gives the fewest pieces one text can take; a piece shortened to spare a pair
    // only raises the number.
    QVERIFY(kept.size() >= texts * int(text.size() / EventBus::kHistoryTextLimit));
    // One thread's part of the budget, give or take the event that crossed it.
    const qsizetype piece = 2 * EventBus::kHistoryTextLimit + 512;
    QVERIFY2(bus.historyBytes() <= EventBus::kHistoryBytes / 8 + piece,
             qPrintable(QString::number(bus.historyBytes())));
    QVERIFY(kept.first().payload.value(QStringLiteral("cut_characters")).toDouble() > 0);
    QString last;
    // Walks back from the newest event and joins pieces until two limits of text are together.
    // Those must be uncut and form the very end of the text, which shows that the cutting began
    // with the oldest.
    for (qsizetype i = kept.size() - 1; i >= 0 && last.size() < EventBus::kHistoryTextLimit * 2; --i) {
        QVERIFY(!kept.at(i).payload.contains(QStringLiteral("cut_characters")));
        last.prepend(kept.at(i).payload.value(key).toString());
    }
    QVERIFY(text.endsWith(last));
}

// The history keeps the start and the end of a long terminal output around
// a marker. Neither cut splits a colour sequence: a head that ends inside one
// makes a terminal take the marker for its rest, a tail that starts inside
// one shows its parameters as text. The head goes back to the sequence's
// escape; the tail starts at it.
void TestCore::historyCutKeepsColourSequencesWhole_data()
{
    // An offset of 0 puts the cut right on the escape, and one equal to the sequence's length puts
    // it right after the final byte. Neither splits the sequence, and the rows with these values
    // check that the cut then stays where it is.
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<qsizetype>("headInto"); // how far into a sequence each cut falls
    QTest::addColumn<qsizetype>("tailInto");
    const QString colours = QStringLiteral("\x1b[1;3;4;38;2;255;128;0;48;2;10;20;30m");
    // 2 characters to open, 1995 times 2 for the parameters and 2 to close: 3994 in all, to test
    // how far back the search for an escape goes.
    const QString nearBound = QStringLiteral("\x1b[") + QStringLiteral("1;").repeated(1995) + QStringLiteral("0m");
    const qsizetype last = colours.size() - 1;
    QTest::newRow("after the escapes") << colours << qsizetype(1) << qsizetype(1);
    QTest::newRow("after the brackets") << colours << qsizetype(2) << qsizetype(2);
    QTest::newRow("in the parameters") << colours << qsizetype(17) << qsizetype(23);
    QTest::newRow("before the final bytes") << colours << last << last;
    QTest::newRow("head split, tail on an escape") << colours << qsizetype(9) << qsizetype(0);
    QTest::newRow("head after a final byte, tail split") << colours << colours.size() << qsizetype(9);
    QTest::newRow("near the bound") << nearBound << qsizetype(2000) << nearBound.size() - 1;
}

void TestCore::historyCutKeepsColourSequencesWhole()
{
    QFETCH(QString, sequence);
    QFETCH(qsizetype, headInto);
    QFETCH(qsizetype, tailInto);
    // If keep were 64,000, the size would be 72,000, the head cut 32,000 and the tail cut 40,000.
    // Offsets of 17 and 23 then move the cuts to 31,983 and 39,977, and the marker reports 7,994
    // characters.
    const qsizetype keep = EventBus::kHistoryTextLimit;
    const qsizetype size = keep + keep / 8;
    const qsizetype headCut = keep / 2;
    const qsizetype tailCut = size - (keep - headCut);
    // The filler is measured so that the first sequence starts headInto characters before the head
    // cut and the second tailInto before the tail cut. The eighth of keep between the cuts has to
    // be wide enough for a whole sequence, or the filler's length would turn negative.
    QString text = QString(headCut - headInto, QLatin1Char('x')) + sequence;
    text += QString(tailCut - tailInto - text.size(), QLatin1Char('y')) + sequence;
    text += QString(size - text.size(), QLatin1Char('z'));
    QCOMPARE(text.size(), size);
    const auto splits = [&sequence](qsizetype into) { return into > 0 && into < sequence.size(); };
    // Only a cut strictly inside a sequence moves, and it moves back to the escape. This makes the
    // head shorter and the tail longer.
    const qsizetype head = splits(headInto) ? headCut - headInto : headCut;
    const qsizetype tail = splits(tailInto) ? tailCut - tailInto : tailCut;

    EventBus bus;
    bus.publish(QStringLiteral("terminal.output"), QStringLiteral("t"), QJsonObject{{QStringLiteral("chunk"), text}});
    const QList<BusEvent> kept = bus.eventsAfter(0, 1);
    QCOMPARE(kept.size(), 1);
    const QString got = kept.constFirst().payload.value(QStringLiteral("chunk")).toString();
    const QString wanted = text.left(head) + TextCut::marker(tail - head) + text.mid(tail);
    // Reports positions and lengths in place of two very long texts full of escapes.
    if (got != wanted) {
        const qsizetype marker = got.indexOf(QStringLiteral("\n[\u2026 "));
        QFAIL(qPrintable(QStringLiteral("marker at %1 (want %2), kept %3 characters (want %4)")
                             .arg(marker)
                             .arg(head)
                             .arg(got.size())
                             .arg(wanted.size())));
    }
    // The count beside the text has to agree with the one inside the marker.
    QCOMPARE(kept.constFirst().payload.value(QStringLiteral("cut_characters")).toInteger(), tail - head);
}

// Sizes lie below, at and above the limit for one text, because here the cut comes from the
// history's bytes and hits short texts too.
void TestCore::textGivenApartIsCutAsInThePayload_data()
{
    QTest::addColumn<qsizetype>("characters");
    QTest::addColumn<QChar>("fill");
    QTest::addColumn<bool>("pairsAtTheCuts");
    QTest::addColumn<QJsonObject>("payload");
    const qsizetype limit = EventBus::kHistoryTextLimit;
    const QJsonObject stream{{QStringLiteral("stream"), QStringLiteral("stdout")}};
    QTest::newRow("output chunks") << qsizetype(100000) << QChar(u'x') << false << stream;
    QTest::newRow("a few thousand characters") << qsizetype(4200) << QChar(u'x') << false << stream;
    QTest::newRow("at the limit") << limit << QChar(u'x') << false << stream;
    QTest::newRow("past the limit") << limit + 1000 << QChar(u'x') << false << stream;
    QTest::newRow("non-ASCII") << qsizetype(100000) << QChar(0x00E9) << false << stream;
    QTest::newRow("pairs at the cuts") << qsizetype(100000) << QChar(u'p') << true << stream;
    QJsonObject longBeside = stream;
    longBeside.insert(QStringLiteral("note"), QString(limit + 10, QLatin1Char('n')));
    QTest::newRow("another long text beside") << qsizetype(100000) << QChar(u'x') << false << longBeside;
    QJsonObject shortBeside = stream;
    // 300 characters are more than the 256 the least form keeps, 128 at either end, yet far below
    // the limit for one text. This note is thus cut only when the event is reduced to its least
    // form.
    shortBeside.insert(QStringLiteral("note"), QString(300, QLatin1Char('n')));
    QTest::newRow("a text beside past the least") << qsizetype(100000) << QChar(u'x') << false << shortBeside;
    QJsonObject cutBefore = stream;
    cutBefore.insert(QStringLiteral("cut_characters"), 7);
    QTest::newRow("cut before") << qsizetype(100000) << QChar(u'x') << false << cutBefore;
}

// Past its bytes the history cuts its oldest events to a few hundred
// characters each: an event whose text came apart ends up as the same
// event given whole does.
void TestCore::textGivenApartIsCutAsInThePayload()
{
    QFETCH(qsizetype, characters);
    QFETCH(QChar, fill);
    QFETCH(bool, pairsAtTheCuts);
    QFETCH(QJsonObject, payload);
    const QString key = QStringLiteral("chunk");
    const QString pair = QStringLiteral("\U0001F600");
    // One thread's part of the history, and some more.
    const qsizetype perEvent = 2 * std::min(characters, EventBus::kHistoryTextLimit);
    // Divides one thread's eighth of the history's bytes by what an event can take, then adds 12,
    // so the oldest events are sure to be cut again.
    const int events = int(EventBus::kHistoryBytes / 8 / perEvent) + 12;
    // Stays below the count limit, as an event dropped for its number could not be compared.
    QVERIFY(events < EventBus::kHistoryLimit);
    EventBus inside;
    EventBus apart;
    for (int i = 0; i < events; ++i) {
        // The number makes each text different, so a mix-up between events would show in the
        // comparison.
        const QString number = QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0'));
        QString text;
        if (pairsAtTheCuts) {
            // A pair across each cut of the least form: 128 characters kept
            // at either end.
            text = QString(127, fill) + pair + number;
            // 129 is the closing pair and its 127 letters, which brings the text to exactly
            // "characters". Keeping 128 from either end would then split a pair at both places.
            text += QString(characters - text.size() - 129, fill) + pair + QString(127, fill);
        } else {
            text = number + QString(characters - number.size(), fill);
        }
        QJsonObject whole = payload;
        whole.insert(key, text);
        inside.publish(QStringLiteral("terminal.output"), QStringLiteral("t"), whole);
        apart.publish(QStringLiteral("terminal.output"), QStringLiteral("t"), payload, key, text);
    }
    const QList<BusEvent> keptInside = inside.eventsAfter(0, events);
    const QList<BusEvent> keptApart = apart.eventsAfter(0, events);
    QCOMPARE(keptApart.size(), events);
    QCOMPARE(keptInside.size(), events);
    int least = 0;
    for (int i = 0; i < events; ++i) {
        QCOMPARE(keptApart.at(i).payload, keptInside.at(i).payload);
        // A text below 1000 characters can only be one reduced to the least form, since even the
        // shortest is published with 4200. The count proves that the second, harder cut really
        // took place.
        if (keptApart.at(i).payload.value(key).toString().size() < 1000)
            ++least;
    }
    QVERIFY(least > 0);
    QCOMPARE(apart.historyBytes(), inside.historyBytes());
}

// No event loop runs between the publish and the check, so the spy can hold the event only if
// delivery happened inside the call.
void TestCore::sameThreadDeliveryIsImmediate()
{
    EventBus bus;
    QSignalSpy spy(&bus, &EventBus::eventPublished);
    bus.publish(QStringLiteral("x.y"), QStringLiteral("t1"), {});
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.first().first().value<BusEvent>().taskId, QStringLiteral("t1"));
}

void TestCore::workerPublishIsDeliveredOnBusThread()
{
    EventBus bus;
    QThread *deliveredOn = nullptr;
    qint64 deliveredSeq = 0;
    connect(&bus, &EventBus::eventPublished, this, [&](const BusEvent &e) {
        deliveredOn = QThread::currentThread();
        deliveredSeq = e.seq;
    });
    qint64 returnedSeq = 0;
    QThread *worker = QThread::create([&] { returnedSeq = bus.publish(QStringLiteral("w.e"), {}, {}).seq; });
    worker->start();
    // Waiting for the thread does not process events. The delivery is therefore still pending
    // below, where the number has been returned to the worker but the subscriber has seen nothing.
    worker->wait();
    delete worker;
    QCOMPARE(returnedSeq, 1);
    QCOMPARE(deliveredSeq, 0);
    // This check runs the event loop, which is what brings the event over to this thread.
    QTRY_COMPARE(deliveredSeq, 1);
    QCOMPARE(deliveredOn, QThread::currentThread());
}

// The rows publish 1600 and 1800 events, both below the 2000 the history keeps, so every number
// can be looked for afterwards.
void TestCore::concurrentPublishersKeepOrderAndLoseNothing_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("each");
    QTest::newRow("four threads") << 4 << 400;
    // Past the number of history shards, so threads share them.
    QTest::newRow("twelve threads") << 12 << 150;
}

void TestCore::concurrentPublishersKeepOrderAndLoseNothing()
{
    QFETCH(int, threads);
    QFETCH(int, each);
    EventBus bus;
    // Filled only on the bus's thread, while the events wait in its queue, so it needs no lock.
    QList<qint64> delivered;
    connect(&bus, &EventBus::eventPublished, this, [&](const BusEvent &e) { delivered << e.seq; });
    const int kThreads = threads;
    const int kEach = each;
    QVERIFY(publishFromThreads(&bus, kThreads, kEach));
    QCOMPARE(bus.latestSeq(), kThreads * kEach);
    const QList<BusEvent> all = bus.eventsAfter(0, 5000);
    QCOMPARE(all.size(), kThreads * kEach);
    QHash<QString, int> lastPerThread;
    for (int i = 0; i < all.size(); ++i) {
        // Gapless numbers from 1 show that no event was lost and no number given twice.
        QCOMPARE(all.at(i).seq, i + 1);
        // Each publisher's own events stay in its publishing order.
        const int idx = all.at(i).payload.value(QStringLiteral("i")).toInt();
        // The default of -1 lets a thread's first event, whose index is 0, pass.
        QVERIFY(idx > lastPerThread.value(all.at(i).taskId, -1));
        lastPerThread[all.at(i).taskId] = idx;
    }
    QTRY_COMPARE(delivered.size(), kThreads * kEach);
    // Delivered in the order of their numbers.
    for (int i = 0; i < delivered.size(); ++i)
        QCOMPARE(delivered.at(i), i + 1);
}

void TestCore::concurrentPublishersPastTheHistory()
{
    EventBus bus;
    // Each of the four threads publishes a full history's worth, so three quarters of the events
    // fall out while the reader is at work.
    constexpr int kThreads = 4;
    constexpr int kEach = EventBus::kHistoryLimit;
    std::atomic<qint64> readerLast{0};
    std::atomic<bool> readerOk{true};
    std::atomic<bool> done{false};
    // A reader polling meanwhile only ever sees numbers rise past where it
    // asked, without a gap inside one answer.
    QThread *reader = QThread::create([&] {
        qint64 after = 0;
        while (!done.load()) {
            const QList<BusEvent> answer = bus.eventsAfter(after, 500);
            for (qsizetype i = 0; i < answer.size(); ++i) {
                const BusEvent &e = answer.at(i);
                // An event without its "i" would have been read before its payload was in place.
                if (e.seq <= after || e.payload.value(QStringLiteral("i")).isUndefined())
                    readerOk = false;
                // Gaps are allowed between two answers, because events may fall out while the
                // reader is away, but not inside one.
                if (i > 0 && e.seq != answer.at(i - 1).seq + 1)
                    readerOk = false;
                after = e.seq;
            }
        }
        readerLast = after;
    });
    reader->start();
    QVERIFY(publishFromThreads(&bus, kThreads, kEach));
    // Set only after the publishers are done, so the reader polls during the whole of their run.
    done = true;
    QVERIFY(reader->wait(60000));
    delete reader;
    QVERIFY(readerOk.load());
    QVERIFY(readerLast.load() <= kThreads * kEach);

    const QList<BusEvent> all = bus.eventsAfter(0, 5 * kEach);
    QCOMPARE(all.size(), EventBus::kHistoryLimit);
    // With N for the limit, 4N events were published and the newest N are kept, so the first
    // number is 3N + 1 and the last 4N.
    for (int i = 0; i < all.size(); ++i)
        QCOMPARE(all.at(i).seq, kThreads * kEach - EventBus::kHistoryLimit + 1 + i);
    QCOMPARE(bus.eventsAfter(kThreads * kEach - 10, 100).size(), 10);
}

// A thread that published and went quiet does not keep its events once they
// fell out of the history: another thread's publishing releases them.
void TestCore::quietThreadsEventsAreReleased()
{
    EventBus bus;
    // Built at run time so that its data is shared and counted. The events hold it as their task
    // id, and isDetached turns true once no copy but this one is left, which makes it a probe for
    // events still in memory.
    QString marker = QStringLiteral("quiet-%1").arg(42);
    QThread *quiet = QThread::create([&] {
        for (int i = 0; i < 100; ++i)
            bus.publish(QStringLiteral("q.e"), marker, {});
    });
    quiet->start();
    QVERIFY(quiet->wait(60000));
    delete quiet;
    QVERIFY(!marker.isDetached());
    // Pushes the quiet thread's 100 events out of the history.
    for (int i = 0; i < EventBus::kHistoryLimit; ++i)
        bus.publish(QStringLiteral("t.e"), {}, {});
    // Still kept until the next sweep, which comes within a bounded number.
    for (int i = 0; i < 1024 && !marker.isDetached(); ++i)
        bus.publish(QStringLiteral("t.e"), {}, {});
    QVERIFY(marker.isDetached());
    QCOMPARE(bus.eventsAfter(0, 5000).size(), EventBus::kHistoryLimit);
}

// The subscriber publishes while it is being called. A bus that held a non-recursive lock during
// delivery would hang here. The test on the type keeps the inner event from publishing yet
// another.
void TestCore::nestedPublishFromSubscriber()
{
    EventBus bus;
    QList<qint64> seen;
    connect(&bus, &EventBus::eventPublished, this, [&](const BusEvent &e) {
        seen << e.seq;
        if (e.type == QLatin1String("outer"))
            bus.publish(QStringLiteral("inner"), {}, {});
    });
    bus.publish(QStringLiteral("outer"), {}, {});
    QCOMPARE(seen, (QList<qint64>{1, 2}));
    QCOMPARE(bus.eventsAfter(0, 10).at(1).type, QStringLiteral("inner"));
}

void TestCore::eventJsonForm()
{
    EventBus bus;
    const BusEvent e = bus.publish(QStringLiteral("task.created"), {}, QJsonObject{{QStringLiteral("k"), 1}});
    const QJsonObject json = e.toJson();
    // QJsonObject gives its keys sorted, so this list is in alphabetical order, whatever order
    // they were inserted in.
    QCOMPARE(json.keys(), (QStringList{"payload", "seq", "task_id", "ts", "type"}));
    // An event without a task still gives an empty string here, not null, so readers can rely on
    // the type.
    QVERIFY(json.value(QStringLiteral("task_id")).isString());
    QCOMPARE(json.value(QStringLiteral("task_id")).toString(), QString());
    QCOMPARE(json.value(QStringLiteral("seq")).toInteger(), 1);
    QCOMPARE(json.value(QStringLiteral("payload")).toObject().value(QStringLiteral("k")).toInt(), 1);
    const QString ts = json.value(QStringLiteral("ts")).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")).match(ts).hasMatch(),
             qPrintable(ts));
    BusEvent fixed;
    // The zone is 3 hours 30 minutes ahead, 12600 seconds. The local 12:35:07.042 becomes
    // 09:05:07.042 in UTC, with the milliseconds padded to three digits.
    fixed.ts = QDateTime(QDate(2025, 1, 31), QTime(12, 35, 7, 42), QTimeZone(3600 * 3 + 1800));
    QCOMPARE(fixed.toJson().value(QStringLiteral("ts")).toString(), QStringLiteral("2025-01-31T09:05:07.042Z"));
}

void TestCore::stampIsLocalTime()
{
    // Taken between two readings of the local clock; retried when a second
    // boundary falls between them.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString before = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
        const QString line = AppLog::formatLevelLine(QStringLiteral("INFO"), QStringLiteral("m"));
        const QString after = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
        if (before != after)
            continue;
        // The stamp's eight characters follow the opening bracket at index 0.
        QCOMPARE(line.mid(1, 8), before);
        return;
    }
    QFAIL("the clock never held still for one second");
}

// The suffix starts at the bracket that closes the stamp, so the changing time stays out of the
// comparison. Messages with %1 must come out as given, which they would not if the line were built
// by replacing placeholders after the message went in.
void TestCore::levelLineFormats_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("info") << "INFO" << "hello" << "] INFO  hello";
    QTest::newRow("warn") << "WARN" << "careful" << "] WARN  careful";
    QTest::newRow("empty message keeps two blanks") << "INFO" << "" << "] INFO  ";
    QTest::newRow("placeholder stays literal") << "INFO" << "value %1 and %2" << "] INFO  value %1 and %2";
    QTest::newRow("line breaks kept") << "WARN" << "a\nb" << "] WARN  a\nb";
}

void TestCore::levelLineFormats()
{
    QFETCH(QString, level);
    QFETCH(QString, message);
    QFETCH(QString, suffix);
    // The log is one instance for the process, and the spy sees only lines appended from here on.
    QSignalSpy spy(AppLog::instance(), &AppLog::lineAppended);
    if (level == QLatin1String("INFO"))
        AppLog::instance()->info(message);
    else
        AppLog::instance()->warn(message);
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.first().at(0).toString(), QStringLiteral("log"));
    const QString line = spy.first().at(1).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\]")).match(line).hasMatch(), qPrintable(line));
    // "[hh:mm:ss" takes the indexes 0 to 8, so the suffix begins at 9.
    QCOMPARE(line.mid(9), suffix);
}

// One error gives two lines, first on the "log" channel and then on "output", with the same
// ending. A receiver that shows both channels gets the message twice.
void TestCore::errorGoesToLogThenOutput()
{
    QSignalSpy spy(AppLog::instance(), &AppLog::lineAppended);
    AppLog::instance()->error(QStringLiteral("boom"));
    QCOMPARE(spy.size(), 2);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("log"));
    QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("output"));
    QVERIFY(spy.at(0).at(1).toString().endsWith(QLatin1String("] ERROR  boom")));
    QVERIFY(spy.at(1).at(1).toString().endsWith(QLatin1String("] ERROR  boom")));
}

void TestCore::outputLineFormat()
{
    QSignalSpy spy(AppLog::instance(), &AppLog::lineAppended);
    AppLog::instance()->output(QStringLiteral("git status"));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.first().at(0).toString(), QStringLiteral("output"));
    // The output form has two blanks and no level name after the stamp.
    QCOMPARE(spy.first().at(1).toString().mid(9), QStringLiteral("]  git status"));
}

void TestCore::workerLinesArriveQueued()
{
    QStringList lines;
    QThread *receivedOn = nullptr;
    // Declared after the variables the lambda writes to, so it is destroyed before them and takes
    // the connection along. The log itself lives on, and would otherwise call into a finished
    // test.
    QObject receiver;
    connect(AppLog::instance(), &AppLog::lineAppended, &receiver, [&](const QString &, const QString &line) {
        lines << line;
        receivedOn = QThread::currentThread();
    });
    AppLog *fromWorker = nullptr;
    QThread *worker = QThread::create([&] {
        fromWorker = AppLog::instance();
        for (int i = 0; i < 3; ++i)
            AppLog::instance()->info(QStringLiteral("n%1").arg(i));
    });
    worker->start();
    worker->wait();
    delete worker;
    QCOMPARE(fromWorker, AppLog::instance());
    // The worker has finished, but its lines still wait in this thread's queue.
    QVERIFY(lines.isEmpty());
    QTRY_COMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).endsWith(QLatin1String("n0")) && lines.at(2).endsWith(QLatin1String("n2")));
    QCOMPARE(receivedOn, QThread::currentThread());
}

// Two calls that must do nothing: one without a context to deliver to, one with an empty work
// function. Waiting for the pool and then running the events gives a wrongly started job time to
// show itself.
void TestCore::nullContextOrEmptyWorkRunsNothing()
{
    std::atomic<int> ran{0};
    bool done = false;
    AsyncWork::run<int>(nullptr, [&] { return ++ran; }, [&](const int &) { done = true; });
    QObject context;
    AsyncWork::run<int>(&context, std::function<int()>(), [&](const int &) { done = true; });
    QVERIFY(AsyncWork::pool()->waitForDone(30000));
    QCoreApplication::processEvents();
    QCOMPARE(ran.load(), 0);
    QVERIFY(!done);
    // A refused call must leave no helper object on the context.
    QVERIFY(context.findChildren<QObject *>().isEmpty());
}

void TestCore::resultArrivesOnContextThreadLater()
{
    QObject context;
    QThread *workThread = nullptr;
    QThread *doneThread = nullptr;
    int result = 0;
    AsyncWork::run<int>(
        &context,
        [&] {
            workThread = QThread::currentThread();
            return 42;
        },
        [&](const int &value) {
            doneThread = QThread::currentThread();
            result = value;
        });
    // Even if the work is already over, the completion waits for the event loop.
    QVERIFY(AsyncWork::pool()->waitForDone(30000));
    // The pool is idle by now, yet the result may not be in place, because the completion runs
    // from this thread's event loop and that has not run yet.
    QCOMPARE(result, 0);
    QTRY_COMPARE(result, 42);
    QVERIFY(workThread != QThread::currentThread());
    QCOMPARE(doneThread, QThread::currentThread());
    // The watcher that carries the result hangs on the context as a child. It has to go after
    // delivery, or a long-lived context would collect one for each call.
    QTRY_VERIFY(context.findChildren<QFutureWatcherBase *>().isEmpty());
}

// Without a completion the work still has to run, and its watcher still has to be removed.
void TestCore::emptyDoneStillRuns()
{
    QObject context;
    std::atomic<bool> ran{false};
    AsyncWork::run<int>(&context, [&] { ran = true; return 1; }, std::function<void(const int &)>());
    QTRY_VERIFY(ran.load());
    QTRY_VERIFY(context.findChildren<QFutureWatcherBase *>().isEmpty());
}

void TestCore::destroyedContextDropsResult()
{
    // Holds the work back until the context is gone. The acquire gives up after 30 seconds, so a
    // failure elsewhere cannot block the pool for good.
    QSemaphore release;
    std::atomic<bool> workDone{false};
    bool doneCalled = false;
    auto *context = new QObject;
    AsyncWork::run<QString>(
        context,
        [&] {
            (void)release.tryAcquire(1, 30000);
            workDone = true;
            return QStringLiteral("late");
        },
        [&](const QString &) { doneCalled = true; });
    // Must come before the release: the work is then certain to finish after its context has been
    // destroyed.
    delete context;
    release.release();
    QTRY_VERIFY(workDone.load());
    // The work refers to locals of this test, so the test may not return before the pool is idle.
    QVERIFY(AsyncWork::pool()->waitForDone(30000));
    QCoreApplication::processEvents();
    // processEvents leaves deferred deletions in the queue; they are sent here explicitly so that
    // they too have run before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!doneCalled);
}

namespace {
// Only ever raises the limit. The pool is shared by the process, so the change lasts for the tests
// that follow.
void ensureTwoPoolThreads()
{
    QThreadPool *pool = AsyncWork::pool();
    pool->setMaxThreadCount(qMax(2, pool->maxThreadCount()));
}
} // namespace

void TestCore::completionsFollowFinishOrder()
{
    // The first job waits for the second; both must be able to run at once,
    // also where the pool would have one thread for one core.
    ensureTwoPoolThreads();
    // The first job waits on the semaphore, and only the second job's completion releases it.
    // "second" is therefore recorded before "first" can even finish, though it was started later.
    QObject context;
    QSemaphore firstMayFinish;
    QStringList order;
    AsyncWork::run<QString>(
        &context,
        [&] {
            (void)firstMayFinish.tryAcquire(1, 30000);
            return QStringLiteral("first");
        },
        [&](const QString &v) { order << v; });
    AsyncWork::run<QString>(
        &context, [] { return QStringLiteral("second"); },
        [&](const QString &v) {
            order << v;
            firstMayFinish.release();
        });
    QTRY_COMPARE(order.size(), 2);
    QCOMPARE(order, (QStringList{"second", "first"}));
}

void TestCore::voidForm()
{
    QObject context;
    std::atomic<bool> ran{false};
    bool done = false;
    // Once done is true the work must have run, since the completion follows it.
    AsyncWork::run(&context, [&] { ran = true; }, [&] { done = true; });
    QTRY_VERIFY(done);
    QVERIFY(ran.load());
    bool nullDone = false;
    AsyncWork::run(nullptr, [] {}, [&] { nullDone = true; });
    QCoreApplication::processEvents();
    QVERIFY(!nullDone);
}

void TestCore::blockedWorkLeavesPaintingFree()
{
    // Work stuck on every thread of the work pool (a hung mount, a host that
    // never answers, a job waiting for the GUI thread) must not hold up
    // painting, which splits large fills across Qt's global pool and waits.
    QThreadPool *work = AsyncWork::pool();
    // One blocking job for each thread the pool may have, so that none is left over for other
    // work.
    const int threads = work->maxThreadCount();
    QSemaphore started;
    QSemaphore release;
    QObject context;
    for (int i = 0; i < threads; ++i) {
        AsyncWork::run(
            &context,
            [&] {
                started.release();
                (void)release.tryAcquire(1, 120000);
            },
            {});
    }
    // Each job releases once when it starts, so acquiring the full number means every thread is
    // now stuck. Painting earlier could have found a free one.
    QVERIFY(started.tryAcquire(threads, 20000));
    std::atomic<bool> painted{false};
    // Painting gets its own thread, so that this one can give up after 20 seconds and report a
    // failure where it would otherwise hang.
    std::unique_ptr<QThread> painter(QThread::create([&painted] {
        QImage image(1600, 1600, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, 1600, 1600);
        gradient.setColorAt(0, Qt::blue);
        gradient.setColorAt(1, Qt::green);
        p.fillRect(image.rect(), gradient);
        p.setPen(QPen(Qt::black, 9));
        p.setBrush(QColor(200, 40, 40, 128));
        p.drawEllipse(QRectF(10, 10, 1580, 1580));
        p.end();
        // The centre lies under both the gradient and the half-transparent ellipse, so it stays
        // white only if nothing was painted.
        painted = image.pixelColor(800, 800) != QColor(Qt::white);
    }));
    painter->start();
    const bool finished = painter->wait(QDeadlineTimer(20000));
    // The jobs are released and the painter is waited for before anything is checked, as a failed
    // check returns at once and would leave threads using locals that are gone.
    release.release(threads);
    painter->wait();
    QVERIFY2(finished, "painting waited for the blocked work");
    QVERIFY(painted.load());
    QVERIFY(work->waitForDone(30000));
}

// Members are still defined below this point, which works because the class is already declared in
// full above.
VORLEX_TEST_MAIN(TestCore)
void TestCore::ownerFolderStaysInsideContainer_data()
{
    // "shipped" names which part of the path is a link: the folder itself, its parent or nothing.
    // "contained" says whether the workspace is passed as the container that the folder may not
    // leave.
    QTest::addColumn<QString>("shipped");
    QTest::addColumn<bool>("contained");
    QTest::addColumn<bool>("made");
    QTest::newRow("plain folder") << "" << true << true;
    QTest::newRow("folder shipped as a link out") << "leaf" << true << false;
    QTest::newRow("parent shipped as a link out") << "parent" << true << false;
    // The link leads to a folder open to others, and its mode is not changed through the link.
    QTest::newRow("no container, folder a link") << "leaf" << false << false;
}

// A repository can ship ".vorlex/tool-output" (or ".vorlex" itself) as a link
// to a folder of the user's: its mode must stay as it is.
void TestCore::ownerFolderStaysInsideContainer()
{
    QFETCH(QString, shipped);
    QFETCH(bool, contained);
    QFETCH(bool, made);
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/owner-XXXXXX"));
    // The canonical path has no links in it, so the only links in play are those planted below.
    const QString base = QDir(temp.path()).canonicalPath();
    const QString ws = base + QStringLiteral("/ws");
    const QString outside = base + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(ws) && QDir().mkpath(outside));
    // Mode 0755: readable by everyone. If a link were followed and its target narrowed to the
    // owner, the comparison below would show it.
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(outside, open));
    if (shipped == QLatin1String("leaf")) {
        QVERIFY(QDir().mkpath(ws + QStringLiteral("/.vorlex")));
        QVERIFY(QFile::link(outside, ws + QStringLiteral("/.vorlex/tool-output")));
    } else if (shipped == QLatin1String("parent")) {
        QVERIFY(QFile::link(outside, ws + QStringLiteral("/.vorlex")));
    }
    const QString folder = ws + QStringLiteral("/.vorlex/tool-output");
    // An empty container means that no bounds are given.
    QCOMPARE(makeOwnerOnlyFolder(folder, contained ? ws : QString()), made);
    // The mask keeps the owner, group and other bits. It leaves out the separate bits in which Qt
    // reports what the current user may do, as those depend on who runs the test.
    QCOMPARE(QFile::permissions(outside) & QFile::Permissions(0x7077), open);
    if (shipped.isEmpty()) {
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(QFile::permissions(folder) & QFile::Permissions(0x7077),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Refusing is not enough when the parent is the link: no folder may have been created behind
    // it either.
    if (shipped == QLatin1String("parent"))
        QVERIFY(!QFileInfo::exists(outside + QStringLiteral("/tool-output")));
}

#include "tst_core.moc"

// A link is accepted without a container as long as its target belongs to this account and is
// closed to others. The rows for links differ only in what their target is like.
void TestCore::ownerFolderRefusesForeignOrOpen_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("made");
    QTest::newRow("open folder of this account is narrowed") << "open" << true;
    QTest::newRow("folder of another account") << "foreign" << false;
    QTest::newRow("folder whose mode will not narrow") << "immutable" << false;
    QTest::newRow("link to a folder of another account") << "link foreign" << false;
    QTest::newRow("link to an owner-only folder of this account") << "link own" << true;
}

// A folder meant to be owner-only that another account owns, or that stays
// open to others, is refused instead of used as it is.
void TestCore::ownerFolderRefusesForeignOrOpen()
{
    QFETCH(QString, setup);
    QFETCH(bool, made);
#ifndef Q_OS_UNIX
    QSKIP("owners and modes are those of Unix");
#else
    // "foreign" also matches "link foreign". Giving a folder away and setting the immutable flag
    // both need root, so without it these rows are skipped and not counted as passed.
    const bool needsRoot = setup.contains(QLatin1String("foreign")) || setup == QLatin1String("immutable");
    if (needsRoot && ::geteuid() != 0)
        QSKIP("handing a folder to another account needs root");
    // Differs from root's 0, and root is the account that runs the rows using it.
    constexpr uid_t kOther = 1000;
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/owner-XXXXXX"));
    const QString base = QDir(temp.path()).canonicalPath();
    const QString folder = base + QStringLiteral("/state");
    const QString target = base + QStringLiteral("/target");
    // The folder that gets the mode, the owner and the flag. In the link rows that is the link's
    // target; in the others it is the folder asked for.
    const QByteArray path = QFile::encodeName(setup.startsWith(QLatin1String("link")) ? target : folder);
    QVERIFY(QDir().mkpath(QFile::decodeName(path)));
    QVERIFY(::chmod(path.constData(), setup == QLatin1String("link own") ? 0700 : 0755) == 0);
    if (setup.contains(QLatin1String("foreign")))
        QVERIFY(::chown(path.constData(), kOther, kOther) == 0);
    if (setup.startsWith(QLatin1String("link")))
        QVERIFY(QFile::link(target, folder));
    bool immutable = false;
    // The flag keeps even root from changing the mode, which stands in for a file system where
    // narrowing fails. Not every file system has it, so the row is skipped where chattr cannot set
    // it.
    if (setup == QLatin1String("immutable")) {
        QProcess chattr;
        chattr.start(QStringLiteral("chattr"), {QStringLiteral("+i"), QFile::decodeName(path)});
        immutable = chattr.waitForFinished(10000) && chattr.exitStatus() == QProcess::NormalExit && chattr.exitCode() == 0;
        if (!immutable)
            QSKIP("this file system keeps no immutable flag");
    }
    // Declared after the temporary folder, so it runs before that folder is removed, which could
    // not succeed while the flag is set. It also covers an early return from a failed check.
    const auto unlock = qScopeGuard([&] {
        if (immutable)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), QFile::decodeName(path)});
    });
    QCOMPARE(makeOwnerOnlyFolder(folder), made);
    struct stat st {};
    // Looks at the real folder and not at the link, since path already names the target in the
    // link rows.
    QVERIFY(::stat(path.constData(), &st) == 0);
    // The one folder that may be narrowed goes from 0755 to 0700. The refused ones must still have
    // the mode they were given, so a refusal leaves no half-made change behind.
    if (setup == QLatin1String("open"))
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    else if (setup != QLatin1String("link own"))
        QCOMPARE(st.st_mode & 0777, mode_t(0755)); // never narrowed for someone else's use
#endif
}
