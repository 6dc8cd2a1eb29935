/*
 * Checks how staged writes are stored and announced, and how the review of agent changes keeps or
 * undoes them on real files. The first tests use a PendingWritesStore alone, with paths that need
 * not exist. The later ones open a workspace, describe a change in a FileChangeRecord and pass it
 * to AgentChangeReview::accept() or reject(). The review finds its services through bind(), a
 * setting shared by all callers, so each test binds its own local objects before the decision and
 * binds an empty set afterwards, before those objects are destroyed.
 */
#include "core/events/eventbus.h"
#include "core/workspace/agentchangereview.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/heldremote.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

class TestPendingWrites : public QObject {
    Q_OBJECT
private slots:
    void spellingsShareOneEntry_data();
    void spellingsShareOneEntry();
    void secondStageReplacesWhole();
    void missingEntries();
    void clearAndTakeSignalOnlyOnHit();
    void clearAllSignalsAfterEmptying();
    void workerStageIsQueued();
    void slotMayCallBack();
    void reviewGoesThroughBoundServices();
    void reviewOutlivesAClosedRemote_data();
    void reviewOutlivesAClosedRemote();
    void undoOfUnusualFiles_data();
    void undoOfUnusualFiles();
    void takenOverOnlyAsShown_data();
    void takenOverOnlyAsShown();
};

namespace {
// Builds an entry without touching the disk. The relative path is just the text after the last
// slash, so "/w/src/a.txt" gives "a.txt".
PendingWrite write(const QString &path, const QString &before, const QString &content, bool isNew)
{
    PendingWrite w;
    w.absolutePath = path;
    w.relativePath = path.section(QLatin1Char('/'), -1);
    w.before = before;
    w.content = content;
    w.isNewFile = isNew;
    return w;
}
}

void TestPendingWrites::spellingsShareOneEntry_data()
{
    QTest::addColumn<QString>("staged");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("same");
    QTest::newRow("single dot segment") << "/w/src/a.txt" << "/w/src/./a.txt" << true;
    QTest::newRow("double dot segment") << "/w/src/a.txt" << "/w/lib/../src/a.txt" << true;
    QTest::newRow("doubled separator") << "/w/src/a.txt" << "/w//src/a.txt" << true;
    // Paths that differ in letter case are separate entries, so staging both leaves two.
    QTest::newRow("letter case differs") << "/w/src/a.txt" << "/w/src/A.txt" << false;
}

void TestPendingWrites::spellingsShareOneEntry()
{
    QFETCH(QString, staged);
    QFETCH(QString, asked);
    QFETCH(bool, same);
    PendingWritesStore store;
    QSignalSpy spy(&store, &PendingWritesStore::stagedChanged);
    // Staged under the odd spelling first, then looked up under the plain one, so the store has to
    // normalize on the way in as well as on lookup.
    store.stage(write(asked, QString(), QStringLiteral("x"), true));
    // The signal carries the normalized key, not the caller's spelling: "/w//src/a.txt" is
    // announced as "/w/src/a.txt". The stored entry's absolutePath is rewritten in the same way.
    QCOMPARE(spy.first().first().toString(), PendingWritesStore::norm(asked));
    QCOMPARE(store.get(asked).absolutePath, PendingWritesStore::norm(asked));
    QCOMPARE(store.has(staged), same);
    store.stage(write(staged, QString(), QStringLiteral("y"), true));
    // With equal keys the second stage() replaces the first entry; otherwise both remain.
    QCOMPARE(store.all().size(), same ? 1 : 2);
}

void TestPendingWrites::secondStageReplacesWhole()
{
    PendingWritesStore store;
    store.stage(write(QStringLiteral("/w/f"), QStringLiteral("old"), QStringLiteral("one"), false));
    store.stage(write(QStringLiteral("/w/f"), QString(), QStringLiteral("two"), true));
    const PendingWrite got = store.get(QStringLiteral("/w/f"));
    // Nothing is merged: the earlier "old" is lost, and the new entry's empty before text and
    // isNewFile flag stand.
    QCOMPARE(got.before, QString());
    QCOMPARE(got.content, QStringLiteral("two"));
    QVERIFY(got.isNewFile);
    QCOMPARE(store.all().size(), 1);
}

void TestPendingWrites::missingEntries()
{
    PendingWritesStore store;
    // A miss gives a default entry rather than an error, so callers that must know whether
    // something is staged need has() or the result of take().
    const PendingWrite none = store.get(QStringLiteral("/nope"));
    QVERIFY(none.absolutePath.isEmpty() && none.content.isEmpty() && !none.isNewFile);
    QVERIFY(store.contentIfStaged(QStringLiteral("/nope")).isNull());
    store.stage(write(QStringLiteral("/w/empty"), QString(), QString(), true));
    // An empty text is a valid staged write. isEmpty() is true for a null string too, so has() is
    // what tells this case from a missing entry.
    QVERIFY(store.has(QStringLiteral("/w/empty")));
    QVERIFY(store.contentIfStaged(QStringLiteral("/w/empty")).isEmpty());
}

void TestPendingWrites::clearAndTakeSignalOnlyOnHit()
{
    PendingWritesStore store;
    QSignalSpy spy(&store, &PendingWritesStore::stagedChanged);
    store.clear(QStringLiteral("/w/none"));
    QCOMPARE(spy.size(), 0);
    store.stage(write(QStringLiteral("/w/a"), QString(), QStringLiteral("a"), true));
    store.clear(QStringLiteral("/w/./a"));
    // One signal from stage() and one from clear(), which found the entry through its other
    // spelling "/w/./a". The earlier clear() of an unknown path added none.
    QCOMPARE(spy.size(), 2);
    QVERIFY(!store.has(QStringLiteral("/w/a")));

    store.stage(write(QStringLiteral("/w/b"), QStringLiteral("b0"), QStringLiteral("b1"), false));
    // The out pointer may be null when the caller only wants the entry removed.
    QVERIFY(store.take(QStringLiteral("/w/b"), nullptr));
    QVERIFY(!store.has(QStringLiteral("/w/b")));
    // Filled with a marker path to show that a failed take() leaves the caller's object as it was.
    PendingWrite out = write(QStringLiteral("/untouched"), {}, {}, false);
    QVERIFY(!store.take(QStringLiteral("/w/b"), &out));
    QCOMPARE(out.absolutePath, QStringLiteral("/untouched"));
    store.stage(write(QStringLiteral("/w/c"), QStringLiteral("c0"), QStringLiteral("c1"), false));
    QVERIFY(store.take(QStringLiteral("/w/c"), &out));
    QCOMPARE(out.before, QStringLiteral("c0"));
    QCOMPARE(out.content, QStringLiteral("c1"));
}

void TestPendingWrites::clearAllSignalsAfterEmptying()
{
    PendingWritesStore store;
    QSignalSpy empty(&store, &PendingWritesStore::stagedChanged);
    store.clearAll();
    QCOMPARE(empty.size(), 0);
    for (const char *p : {"/w/1", "/w/2", "/w/3"})
        store.stage(write(QString::fromLatin1(p), {}, QStringLiteral("x"), true));
    QStringList seen;
    connect(&store, &PendingWritesStore::stagedChanged, this, [&](const QString &key) {
        // The store must be empty before the first signal goes out, so that no slot sees a
        // half-cleared list. A failed comparison leaves the lambda before the key is added, so the
        // final list would be short too.
        QCOMPARE(store.all().size(), 0);
        seen << key;
    });
    store.clearAll();
    // Sorted because the order of the signals is not part of the promise; only one signal per
    // removed key is.
    seen.sort();
    QCOMPARE(seen, (QStringList{"/w/1", "/w/2", "/w/3"}));
}

void TestPendingWrites::workerStageIsQueued()
{
    PendingWritesStore store;
    QThread *deliveredOn = nullptr;
    // The context object "this" belongs to the test's thread, so a signal emitted on the worker is
    // queued for that thread. Without a context object the lambda would run on the worker itself.
    connect(&store, &PendingWritesStore::stagedChanged, this, [&] { deliveredOn = QThread::currentThread(); });
    QThread *worker = QThread::create([&] { store.stage(write(QStringLiteral("/w/t"), {}, QStringLiteral("t"), true)); });
    worker->start();
    // wait() blocks without running this thread's event loop. The entry is therefore already
    // visible below while the slot has not yet run. It also keeps the worker from outliving the
    // store it refers to.
    worker->wait();
    delete worker;
    QVERIFY(store.has(QStringLiteral("/w/t")));
    QVERIFY(!deliveredOn);
    // QTRY_COMPARE runs the event loop while it waits, which is what lets the queued call arrive.
    QTRY_COMPARE(deliveredOn, QThread::currentThread());
}

void TestPendingWrites::slotMayCallBack()
{
    PendingWritesStore store;
    int calls = 0;
    connect(&store, &PendingWritesStore::stagedChanged, this, [&](const QString &key) {
        ++calls;
        // The slot reads and changes the store from inside its own signal. A store that emitted
        // while holding a non-recursive lock would hang here.
        if (store.get(key).content == QLatin1String("drop"))
            store.clear(key);
    });
    store.stage(write(QStringLiteral("/w/d"), {}, QStringLiteral("drop"), true));
    QVERIFY(!store.has(QStringLiteral("/w/d")));
    // stage() makes the first call, and the clear() inside it makes a nested second one. By then
    // get() returns an empty entry, so the chain ends.
    QCOMPARE(calls, 2);
}

// The review of agent changes works on whatever services it is bound to,
// without the application object, and fails plainly when bound to none.
void TestPendingWrites::reviewGoesThroughBoundServices()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(dir.path()).ok);
    PendingWritesStore store;
    // Built from workspace.root() rather than dir.path(), so that the record and the staged entry
    // use the root as the service spells it.
    const QString target = QDir(workspace.root()).filePath(QStringLiteral("f.txt"));
    store.stage(write(target, QString(), QStringLiteral("staged text"), true));

    FileChangeRecord record;
    record.path = QStringLiteral("f.txt");
    record.absolutePath = target;
    record.created = true;
    record.staged = true;

    // With nothing bound, accept() must fail with a message, create no file and leave the staged
    // entry alone, since the second accept() below still needs it.
    AgentChangeReview::bind({});
    QString error;
    QVERIFY(!AgentChangeReview::accept(record, &error));
    QCOMPARE(error, QStringLiteral("File backend missing"));
    QVERIFY(!QFile::exists(target));

    AgentChangeReview::bind({&workspace, &store, &bus, {}});
    // Taken just before the decision, so that only events caused by accept() are counted further
    // down.
    const qint64 seq = bus.latestSeq();
    QVERIFY2(AgentChangeReview::accept(record, &error), qPrintable(error));
    AgentChangeReview::bind({});
    QFile written(target);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("staged text"));
    // A successful accept() uses up the staged entry, so the same write cannot be applied from it
    // twice.
    QVERIFY(!store.has(target));
    int writtenEvents = 0;
    for (const BusEvent &event : bus.eventsAfter(seq, 100))
        writtenEvents += event.type == QLatin1String("workspace.file_written") ? 1 : 0;
    QCOMPARE(writtenEvents, 1);
}

void TestPendingWrites::reviewOutlivesAClosedRemote_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<int>("held");
    QTest::addColumn<QByteArray>("left");
    // The file starts as "agent\n" in both rows. Undoing puts back "before\n"; keeping writes the
    // staged "staged\n". Each row holds a different backend call while the workspace closes.
    QTest::newRow("undo, comparing read held") << false << int(HeldCall::Read) << QByteArray("before\n");
    QTest::newRow("keep, write held") << true << int(HeldCall::Write) << QByteArray("staged\n");
}

// The chat's review decides on the pool; a remote closing meanwhile must not
// free the backend the decision reads and writes through.
void TestPendingWrites::reviewOutlivesAClosedRemote()
{
    QFETCH(bool, keep);
    QFETCH(int, held);
    QFETCH(QByteArray, left);
    EventBus bus;
    WorkspaceService workspace(&bus);
    PendingWritesStore store;
    ReadGate gate;
    QVERIFY(openHeldRemote(workspace, &gate, QStringLiteral("f.txt"), "agent\n"));
    // Fetched before the close, while the workspace still hands out this backend. The raw pointer
    // owns nothing and is valid only until gate.backendGone is set.
    auto *remote = static_cast<HeldRemote *>(workspace.fileBackend());
    const QString target = QStringLiteral("/home/dev/p/f.txt");
    FileChangeRecord record;
    record.path = QStringLiteral("f.txt");
    record.absolutePath = target;
    record.before = QStringLiteral("before\n");
    record.after = QStringLiteral("agent\n");
    // Only the keep case needs a staged entry; the undo works from the record's before and after
    // texts.
    if (keep) {
        store.stage(write(target, record.before, QStringLiteral("staged\n"), false));
        record.staged = true;
    }
    gate.call = HeldCall(held);
    AgentChangeReview::bind({&workspace, &store, &bus, {}});
    // The record and the flag are captured by value, so the worker shares no locals of this
    // function directly. An empty result means success, and a failure without a message becomes
    // "failed" so that it cannot pass for one.
    QFuture<QString> decided = QtConcurrent::run([record, keep] {
        QString error;
        const bool ok = keep ? AgentChangeReview::accept(record, &error) : AgentChangeReview::reject(record, &error);
        return ok ? QString() : error.isEmpty() ? QStringLiteral("failed") : error;
    });
    const HeldClose closed = closeWhileReadHeld(workspace, &gate);
    // Waits for the decision to finish; only then may the services be unbound.
    const QString error = decided.result();
    AgentChangeReview::bind({});
    // Shows that the held call was really reached. Otherwise the close would not have overlapped
    // the decision and the test would prove nothing.
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Freed only once the event loop runs again.
    QVERIFY(!gate.backendGone);
    // Must come before the next line, whose waiting runs the event loop and lets the backend be
    // deleted, leaving this pointer dangling.
    QCOMPARE(remote->tree().read(target, 0, -1).data, left);
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

void TestPendingWrites::undoOfUnusualFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("before"); // "-": the agent made the file
    QTest::addColumn<QByteArray>("agent");
    QTest::addColumn<QByteArray>("expected"); // "-": no file after the undo
    QTest::addColumn<bool>("done");
    QTest::newRow("CRLF text comes back byte for byte") << "plain" << QByteArray("a\r\nb\r\n") << QByteArray("a\nb\n")
                                                        << QByteArray("a\r\nb\r\n") << true;
    QTest::newRow("an emptied file gets its text back") << "plain" << QByteArray("text\n") << QByteArray()
                                                        << QByteArray("text\n") << true;
    QTest::newRow("an empty file the agent made goes") << "plain" << QByteArray("-") << QByteArray() << QByteArray("-")
                                                       << true;
    QTest::newRow("written through a link, the link stays") << "link" << QByteArray("text\n") << QByteArray("agent\n")
                                                            << QByteArray("text\n") << true;
    // The record says the agent created f.txt, but a link to target.txt now stands there. Undoing
    // must neither delete the link nor write through it; reading f.txt follows the link, hence
    // "target\n".
    QTest::newRow("a link the user put where the agent made a file stays")
        << "link in place" << QByteArray("-") << QByteArray("agent\n") << QByteArray("target\n") << false;
    QTest::newRow("a read-only file is not written") << "read-only" << QByteArray("text\n") << QByteArray("agent\n")
                                                     << QByteArray("agent\n") << false;
}

// An undo from the review goes through the one write-back of the backend:
// the bytes, the file's kind and its mode come through it as they were.
void TestPendingWrites::undoOfUnusualFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, agent);
    QFETCH(QByteArray, expected);
    QFETCH(bool, done);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(dir.path()).ok);
    PendingWritesStore store;
    const QString path = QDir(workspace.root()).filePath(QStringLiteral("f.txt"));
    const QString target = QDir(workspace.root()).filePath(QStringLiteral("target.txt"));
    // Reports failure for a short write as well as for a failed open. The file is closed when the
    // lambda returns, so the bytes are on disk before the next step.
    const auto put = [](const QString &at, const QByteArray &bytes) {
        QFile file(at);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    // The agent's text goes into the target and f.txt only points at it, so a write-back that
    // replaced f.txt would turn the link into a plain file.
    if (kind == QLatin1String("link")) {
        QVERIFY(put(target, agent));
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("link in place")) {
        QVERIFY(put(target, "target\n"));
        QVERIFY(QFile::link(target, path));
    } else {
        QVERIFY(put(path, agent));
    }
    // Set after put(), which needs write access to create the content.
    if (kind == QLatin1String("read-only"))
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    FileChangeRecord record;
    record.path = QStringLiteral("f.txt");
    record.absolutePath = path;
    // "-" is a marker for "no file", so no row can use a real file holding just that character.
    record.created = before == "-";
    record.before = before == "-" ? QString() : QString::fromUtf8(before);
    record.after = QString::fromUtf8(agent);
    AgentChangeReview::bind({&workspace, &store, &bus, {}});
    QString error;
    const bool ok = AgentChangeReview::reject(record, &error);
    AgentChangeReview::bind({});
    QCOMPARE(ok, done);
    if (expected == "-") {
        // exists() follows links and is false for a dangling one, so isSymLink() is checked as
        // well to show that nothing is left at the path.
        QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), expected);
    }
    // The prefix matches both "link" and "link in place". The content check alone would pass if
    // the link had been replaced by a file with the same bytes.
    if (kind.startsWith(QLatin1String("link")))
        QVERIFY(QFileInfo(path).isSymLink());
    if (kind == QLatin1String("read-only"))
        QVERIFY2(error.contains(QStringLiteral("read-only")), qPrintable(error));
}

void TestPendingWrites::takenOverOnlyAsShown_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("savedAgain");
    QTest::newRow("a short text saved again after the question stays") << qint64(6) << true;
    // 17 << 20 is 17825792 bytes, or 17 MiB.
    QTest::newRow("a file too large to read saved again after the question stays") << qint64(17 << 20) << true;
    QTest::newRow("a file too large to read, as shown, is taken back") << qint64(17 << 20) << false;
}

// "Take the earlier text" is asked about the file as it was then: saved
// again while the question was open, even at the same size, it is the
// user's newer text and stays, whether or not it can be read whole.
void TestPendingWrites::takenOverOnlyAsShown()
{
    QFETCH(qint64, size);
    QFETCH(bool, savedAgain);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(dir.path()).ok);
    PendingWritesStore store;
    const QString path = QDir(workspace.root()).filePath(QStringLiteral("f.txt"));
    // Fills the whole file with one repeated letter, so two saves of equal size still differ in
    // every byte.
    const auto put = [&path](char fill, qint64 bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(QByteArray(qsizetype(bytes), fill)) == bytes;
    };
    FileChangeRecord record;
    record.path = QStringLiteral("f.txt");
    record.absolutePath = path;
    record.before = QStringLiteral("before\n");
    record.after = QStringLiteral("agent\n");
    QVERIFY(put('u', size)); // the user's edit after the agent's
    AgentChangeReview::bind({&workspace, &store, &bus, {}});
    // Unbinds on every way out, including a failed check that returns early. Declared after the
    // services, it runs before they are destroyed.
    const auto unbind = qScopeGuard([] { AgentChangeReview::bind({}); });
    // The file holds only 'u', not the agent's text, so the record is reported as changed. The
    // returned copy carries shownState, the file's state at the time of asking. In the short row
    // both texts are 6 bytes long, so size alone would not reveal the edit.
    const QList<FileChangeRecord> asked = AgentChangeReview::changedSince({record});
    QCOMPARE(asked.size(), 1);
    if (savedAgain) {
        const QDateTime shown = QFileInfo(path).lastModified();
        QVERIFY(put('v', size));
        // ReadWrite without Truncate keeps the bytes just written; setFileTime() needs an open
        // file.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Two quick saves can get the same timestamp on a coarse file system. Moving the time 5
        // seconds past the shown one makes the second save differ for certain, while the size
        // stays equal.
        QVERIFY(file.setFileTime(shown.addSecs(5), QFileDevice::FileModificationTime));
    }
    QString error;
    QString code;
    // WriteBack lets the undo replace text that is not the agent's, but only while the file still
    // matches the shownState passed along. A later save makes reject() return false and leaves the
    // file alone.
    const bool ok = AgentChangeReview::reject(record, &error, &code, AgentChangeReview::OverChanges::WriteBack,
                                              asked.first().shownState);
    QCOMPARE(ok, !savedAgain);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray now = file.readAll();
    if (savedAgain)
        QCOMPARE(now, QByteArray(qsizetype(size), 'v'));
    else
        QCOMPARE(now, QByteArray("before\n"));
}

// The class with Q_OBJECT is defined in this .cpp file, so its moc output has to be included here,
// after the class.
VORLEX_TEST_MAIN(TestPendingWrites)
#include "tst_pendingwrites.moc"
