/*
 * Checks that file contents recorded before an agent's change can be put back without losing what
 * the user saved since. Most tests begin a turn, capture a file, change it on disk and restore,
 * then compare the bytes, the returned names and the reported errors. The store is one instance
 * shared by the whole program, so tests keep apart by using fresh conversation ids, while each
 * gets a new temporary workspace. The later tests add the record of what the agent left in a file,
 * the question about files changed since, and a final comparison at the moment of writing. Others
 * put damaged history files on disk before the store first loads that conversation.
 */
#include "core/app/applog.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/events/eventbus.h"
#include "core/workspace/agentchangereview.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/heldremote.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <QtConcurrent>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>

namespace {
// The 36-character form without braces also serves as part of a file name. A new id per test keeps
// the shared store from answering with another test's checkpoints.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Holds zero bytes, line ends and sequences that are not valid UTF-8, so treating the content as
// text anywhere on the way would alter it.
QByteArray allByteValues()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    return bytes;
}

// A local backend whose whole-file reads fail, as for a file that vanished or
// became unreadable between the stat and the read.
class UnreadableBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    FileIoResult read(const QString &, qint64, qint64) const override
    {
        // The failure is an input error and not an absent file. A file taken for absent would be
        // deleted by a restore, as createdFileIsDeletedOnRestore shows for files that really were.
        return FileIoResult::failure(QStringLiteral("io_error"), QStringLiteral("Input/output error"));
    }
};
}

class TestCheckpoints : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void snapshotJsonRoundTrip();
    void lenientReading();
    void loadSkipsElementsWithoutId();
    void unparsableFileIsSetAside();
    void damagedFileIsNeverWrittenOver_data();
    void damagedFileIsNeverWrittenOver();
    void fileIsPrivateCompactAndHoldsEmptyTurns();
    void conversationIdsThatNameNoFile_data();
    void conversationIdsThatNameNoFile();
    void beginTurnReusesTheTaskCheckpoint();
    void restoreBringsBytesBackExactly();
    void restoreRangesAcrossTurns();
    void createdFileIsDeletedOnRestore();
    void sizeLimit();
    void unreadableFileIsNotRecordedAsEmpty();
    void restoreRefusesPathsOutsideTheWorkspace();
    void failedRemovalIsReported();
    void restoreLatestAndAll();
    void restoreOnAWorkerOutlivesAClosedRemote();
    void restoreErrors();
    void loadedTaskLookupNeedsTheConversation();
    void concurrentCaptures();
    void capturesInSameNamedExtraFoldersKeepBoth();
    void changedSinceWithoutARecordOfTheAgentsText_data();
    void changedSinceWithoutARecordOfTheAgentsText();
    void restoreLooksAgainAtTheWrite_data();
    void restoreLooksAgainAtTheWrite();
    void savedInTheGapIsKept_data();
    void savedInTheGapIsKept();
    void takenOverOnlyAsShown_data();
    void takenOverOnlyAsShown();
    void writeBackOfUnusualFiles_data();
    void writeBackOfUnusualFiles();

private:
    // Plain joining: the result is not checked against the workspace and the file need not exist.
    QString ws(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }

    // The members are declared so that destruction runs from the workspace through the bus to the
    // folder, the same order that cleanup follows.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<WorkspaceService> m_workspace;
    // Canonical and without a trailing slash. Tests compare it with absolute paths that the store
    // reports.
    QString m_root;
};

void TestCheckpoints::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // A temporary folder may be reached through a symbolic link, so the real path is taken before
    // any comparison. The "ws" level leaves room beside the workspace for files that must count as
    // outside it.
    m_root = QFileInfo(m_dir->path()).canonicalFilePath() + QStringLiteral("/ws");
    QVERIFY(QDir().mkpath(m_root));
    m_bus = std::make_unique<EventBus>();
    m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
    QVERIFY(m_workspace->open(m_root).ok);
}

void TestCheckpoints::cleanup()
{
    // The workspace was given a plain pointer to the bus, so it goes first. The folder goes last,
    // when nothing works in it any more.
    m_workspace.reset();
    m_bus.reset();
    m_dir.reset();
}

void TestCheckpoints::snapshotJsonRoundTrip()
{
    const AgentFileSnapshot snapshot{QStringLiteral("/w/a.bin"), QStringLiteral("a.bin"), allByteValues(), true};
    // The value goes through real JSON text and back, not just through a QJsonObject, so the
    // encoding of the bytes is tested as it is stored.
    const QJsonObject json = AgentCheckpointStore::snapshotToJson(snapshot);
    const AgentFileSnapshot back = AgentCheckpointStore::snapshotFromJson(
        QJsonDocument::fromJson(QJsonDocument(json).toJson(QJsonDocument::Compact)).object());
    QCOMPARE(back.before, snapshot.before);
    QCOMPARE(back.absolutePath, snapshot.absolutePath);
    QVERIFY(back.existed);

    const QJsonObject missing = AgentCheckpointStore::snapshotToJson({QStringLiteral("/w/n"), QString(), {}, false});
    QCOMPARE(missing.value(QStringLiteral("beforeBase64")).toString(), QString());
    // The default passed to toBool is true, so a missing key would fail here; the false has to be
    // written out.
    QCOMPARE(missing.value(QStringLiteral("existed")).toBool(true), false);
}

void TestCheckpoints::lenientReading()
{
    // Each field is odd in its own way. The numeric task id reads as empty, 1700.75 loses its
    // fraction and becomes 1700, the "!" inside the Base64 text is skipped so that "abc" comes
    // out, and a missing "existed" counts as false.
    const AgentCheckpoint cp = AgentCheckpointStore::checkpointFromJson(
        {{QStringLiteral("id"), QStringLiteral("x")},
         {QStringLiteral("taskId"), 5},
         {QStringLiteral("createdAtMs"), 1700.75},
         {QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("beforeBase64"), QStringLiteral("YW!Jj")}}}}});
    QCOMPARE(cp.createdAtMs, qint64(1700));
    QCOMPARE(cp.taskId, QString());
    // A checkpoint read by itself has no conversation when the JSON names none. Loading a
    // conversation's file fills it in, as loadSkipsElementsWithoutId expects.
    QVERIFY(cp.conversationId.isEmpty());
    QCOMPARE(cp.files.size(), 1);
    QCOMPARE(cp.files.first().existed, false);
    QCOMPARE(cp.files.first().before, QByteArray("abc"));
}

void TestCheckpoints::loadSkipsElementsWithoutId()
{
    const QString conversation = newId();
    const QJsonArray checkpoints{
        QJsonObject{{QStringLiteral("id"), QStringLiteral("first")}, {QStringLiteral("taskId"), QStringLiteral("t-first")}},
        QJsonObject{{QStringLiteral("taskId"), QStringLiteral("no-id")}},
        QJsonObject{{QStringLiteral("id"), QStringLiteral("second")}},
    };
    // Written before the store is first asked about this conversation, because that first question
    // loads the file.
    writeFile(AgentCheckpointStore::storagePath(conversation),
              QJsonDocument(QJsonObject{{QStringLiteral("checkpoints"), checkpoints}}).toJson());
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QList<AgentCheckpoint> chain = store->checkpointsForConversation(conversation);
    // The element without an id is dropped and its neighbours keep their order.
    QCOMPARE(chain.size(), 2);
    QCOMPARE(chain.at(0).id, QStringLiteral("first"));
    // This element named no conversation in the file, so it takes the one it was loaded for.
    QCOMPARE(chain.at(1).conversationId, conversation);
    // The last element in the list counts as the latest.
    QCOMPARE(store->latestCheckpointId(conversation), QStringLiteral("second"));
    QCOMPARE(store->checkpointIdForTask(QStringLiteral("t-first")), QStringLiteral("first"));

    // Loaded once per process: a later change on disk is not read.
    writeFile(AgentCheckpointStore::storagePath(conversation), "{\"checkpoints\":[]}");
    QCOMPARE(store->checkpointsForConversation(conversation).size(), 2);
}

void TestCheckpoints::unparsableFileIsSetAside()
{
    const QString conversation = newId();
    const QString path = AgentCheckpointStore::storagePath(conversation);
    // The broken file has to be there before the first capture, which is what makes the store load
    // this conversation.
    writeFile(path, "{not json");
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    writeFile(ws("a.txt"), "old");
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("a.txt"), QString());

    // The end of the set-aside name varies, so the file is looked up by pattern.
    const QStringList aside = QDir(QFileInfo(path).absolutePath())
                                  .entryList({conversation + QStringLiteral(".json.unreadable-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    // The broken content survives unchanged under its new name, while the usual path gets a new
    // file with the one new checkpoint.
    QCOMPARE(readAll(QFileInfo(path).absolutePath() + QLatin1Char('/') + aside.first()), QByteArray("{not json"));
    const QJsonArray written =
        QJsonDocument::fromJson(readAll(path)).object().value(QStringLiteral("checkpoints")).toArray();
    QCOMPARE(written.size(), 1);
}

void TestCheckpoints::damagedFileIsNeverWrittenOver_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("idLength");
    QTest::addColumn<bool>("setAside");
    // Empty content stands for the folder case; the test then makes a directory at the storage
    // path.
    QTest::newRow("a folder where the file should be") << QByteArray() << 36 << true;
    QTest::newRow("JSON object of another shape") << QByteArray("{\"history\":[1,2]}") << 36 << true;
    QTest::newRow("checkpoints that are no list") << QByteArray("{\"checkpoints\":{\"a\":1}}") << 36 << true;
    // Valid JSON with an array at the top is not the expected object, so it is set aside like
    // broken text.
    QTest::newRow("JSON list at the top") << QByteArray("[1]") << 36 << true;
    // The name of the set-aside copy would be longer than a file name may be.
    QTest::newRow("unparsable and cannot be set aside") << QByteArray("{not json") << 240 << false;
}

// Whatever is there and cannot be loaded is kept: set aside, or, when even
// that fails, never written over in this session.
void TestCheckpoints::damagedFileIsNeverWrittenOver()
{
    QFETCH(QByteArray, content);
    QFETCH(int, idLength);
    QFETCH(bool, setAside);
    // Padding an id of 36 characters and cutting it gives the wanted length. At 240, the name with
    // ".json" has 245 characters and still fits the usual limit of 255, but ".unreadable-" adds 12
    // and makes 257.
    const QString conversation = (newId() + QString(idLength, QLatin1Char('x'))).left(idLength);
    const QString path = AgentCheckpointStore::storagePath(conversation);
    const QString folder = QFileInfo(path).absolutePath();
    if (content.isEmpty()) {
        // The directory gets a file inside, so the test can tell that it was moved whole and not
        // emptied.
        QVERIFY(QDir().mkpath(path));
        writeFile(path + QStringLiteral("/inside"), "kept");
    } else {
        writeFile(path, content);
    }
    // Listening starts before the first capture, so a message from the load or from a save is
    // caught either way.
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    writeFile(ws("a.txt"), "old");
    // Two captures of one file, first by relative and then by absolute path. The second checks
    // that a refusal to save lasts beyond the first attempt, and that nothing is set aside twice.
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("a.txt"), QString());
    store->capturePath(conversation, m_workspace.get(), ws("a.txt"), QStringLiteral("later"));

    // Directories have to be listed too, because in the first data row the thing set aside is one.
    const QStringList aside = QDir(folder).entryList({conversation + QStringLiteral(".json.unreadable-*")},
                                                     QDir::AllEntries | QDir::NoDotAndDotDot);
    if (setAside) {
        QCOMPARE(aside.size(), 1);
        const QString kept = folder + QLatin1Char('/') + aside.first();
        QCOMPARE(content.isEmpty() ? readAll(kept + QStringLiteral("/inside")) : readAll(kept),
                 content.isEmpty() ? QByteArray("kept") : content);
        QCOMPARE(QJsonDocument::fromJson(readAll(path)).object().value(QStringLiteral("checkpoints")).toArray().size(),
                 1);
    } else {
        QVERIFY(aside.isEmpty());
        // With no way to set the file aside, its bytes must be untouched after both captures.
        QCOMPARE(readAll(path), content);
        // The loss must not be silent: the second argument of some logged line has to say that the
        // history was not saved.
        bool reported = false;
        for (const QList<QVariant> &args : std::as_const(log))
            reported = reported || args.value(1).toString().contains(QLatin1String("not saved"));
        QVERIFY(reported);
    }
}

void TestCheckpoints::fileIsPrivateCompactAndHoldsEmptyTurns()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString empty = store->beginTurn(conversation, QStringLiteral("task-a-") + conversation);
    // Beginning a turn touches no disk; the file first appears with a capture.
    QVERIFY(!QFile::exists(AgentCheckpointStore::storagePath(conversation)));
    store->beginTurn(conversation, QStringLiteral("task-b-") + conversation);
    writeFile(ws("f.txt"), "x");
    store->capturePath(conversation, m_workspace.get(), ws("f.txt"), QString());

    const QString path = AgentCheckpointStore::storagePath(conversation);
    const QByteArray bytes = readAll(path);
    // Compact JSON has no line breaks or spaces between its parts. The check also needs the stored
    // values to be free of spaces, which the names used here are.
    QVERIFY(!bytes.contains('\n') && !bytes.contains(' '));
    // The mask drops the separate owner bits that Qt reports beside the user bits. What remains
    // must be read and write for the user, with nothing for group or others.
    QCOMPARE(QFile::permissions(path) & 0x0FFF, QFile::ReadUser | QFile::WriteUser);
    const QJsonArray all = QJsonDocument::fromJson(bytes).object().value(QStringLiteral("checkpoints")).toArray();
    // The save writes the conversation's whole chain, so the earlier turn is stored as well, first
    // and with an empty file list.
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.at(0).toObject().value(QStringLiteral("id")).toString(), empty);
    QCOMPARE(all.at(0).toObject().value(QStringLiteral("files")).toArray().size(), 0);
    QCOMPARE(all.at(1).toObject().value(QStringLiteral("files")).toArray().size(), 1);
}

void TestCheckpoints::conversationIdsThatNameNoFile_data()
{
    QTest::addColumn<QString>("conversation");
    // An id becomes a file name, so separators and the two dot names cannot be used as one.
    QTest::newRow("slash") << QStringLiteral("a/b");
    QTest::newRow("backslash") << QStringLiteral("a\\b");
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("two dots") << QStringLiteral("..");
}

void TestCheckpoints::conversationIdsThatNameNoFile()
{
    QFETCH(QString, conversation);
    // An empty path means there is nowhere to store this conversation. The rest of the test shows
    // that capture and restore still work from memory within the session.
    QVERIFY(AgentCheckpointStore::storagePath(conversation).isEmpty());
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    writeFile(ws("m.txt"), "memory");
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("m.txt"), QString());
    QCOMPARE(store->checkpoint(id).files.size(), 1);
    writeFile(ws("m.txt"), "changed");
    QString error;
    QCOMPARE(store->restore(id, m_workspace.get(), &error), QStringList{QStringLiteral("m.txt")});
    QCOMPARE(readAll(ws("m.txt")), QByteArray("memory"));
}

void TestCheckpoints::beginTurnReusesTheTaskCheckpoint()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // The conversation id is part of each task name because checkpointIdForTask finds a task
    // without being told its conversation; plain names could meet those of other tests.
    const QString first = store->beginTurn(conversation, QStringLiteral("t1-") + conversation);
    const QString second = store->beginTurn(conversation, QStringLiteral("t2-") + conversation);
    QCOMPARE(store->latestCheckpointId(conversation), second);
    // Beginning the first task again returns its old checkpoint and makes it the latest, although
    // the second was begun after it. No third checkpoint appears.
    QCOMPARE(store->beginTurn(conversation, QStringLiteral("t1-") + conversation), first);
    QCOMPARE(store->latestCheckpointId(conversation), first);
    QCOMPARE(store->checkpointsForConversation(conversation).size(), 2);
    QVERIFY(store->checkpoint(first).id.size() == 36 && store->checkpoint(first).id == first.toLower());
    // An unknown id yields a default checkpoint, recognisable by its zero time, and not an error.
    QCOMPARE(store->checkpoint(QStringLiteral("unknown")).createdAtMs, qint64(0));
}

void TestCheckpoints::restoreBringsBytesBackExactly()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    QByteArray original = allByteValues();
    // A byte order mark in front, since code that reads files as text tends to drop it.
    original.prepend("\xEF\xBB\xBF");
    writeFile(ws("bin/data.bin"), original);
    const QString id = store->beginTurn(conversation, QString());
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("bin/data.bin"), QString());
    writeFile(ws("bin/data.bin"), "first change");
    // The second capture in the same turn must not replace the first. If it did, the restore would
    // bring back "first change" in place of the original bytes.
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("bin/data.bin"), QString());
    writeFile(ws("bin/data.bin"), "second change");

    QString error;
    // The returned names are the shown, relative paths.
    QCOMPARE(store->restore(id, m_workspace.get(), &error), QStringList{QStringLiteral("bin/data.bin")});
    QVERIFY(error.isEmpty());
    QCOMPARE(readAll(ws("bin/data.bin")), original);
    // Checkpoints stay: a restore can be repeated.
    writeFile(ws("bin/data.bin"), "again");
    QCOMPARE(store->restore(id, m_workspace.get(), &error).size(), 1);
    QCOMPARE(readAll(ws("bin/data.bin")), original);
}

// The chat restores on the pool; a remote closing meanwhile must not free
// the backend the restore writes through.
void TestCheckpoints::restoreOnAWorkerOutlivesAClosedRemote()
{
    // The fixture holds the restore inside its write, the moment when closing the remote would
    // pull the backend from under it.
    HeldWorkspace held(HeldCall::Write);
    QVERIFY(held.open(QStringLiteral("a.txt"), "before\n"));
    WorkspaceService &workspace = held.workspace;
    ReadGate &gate = held.gate;
    // The pointer is taken before the workspace closes, because its tree is examined afterwards.
    // That is valid only while the backend is still alive.
    auto *remote = static_cast<HeldRemote *>(workspace.fileBackend());
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    store->capturePath(conversation, &workspace, QStringLiteral("a.txt"), QString());
    const QString target = QStringLiteral("/home/dev/p/a.txt");
    // The agent's change goes directly into the remote's tree, so it does not meet the held write.
    QVERIFY(remote->tree().write(target, "agent\n", IFileBackend::WriteMode::Truncate).ok);

    // The worker borrows the workspace by reference, so the test must collect the result before
    // the workspace goes away. Any error text is handed back through the returned list, where the
    // comparison below shows it.
    QFuture<QStringList> restored = QtConcurrent::run([store, id, &workspace] {
        QString error;
        const QStringList files = store->restore(id, &workspace, &error);
        return error.isEmpty() ? files : QStringList{error};
    });
    const HeldClose closed = closeWhileReadHeld(workspace, &gate);
    // Waiting for the result does not run this thread's event loop. A deletion deferred to that
    // loop therefore cannot happen before the tree is read below.
    const QStringList files = restored.result();
    QVERIFY(closed.entered);
    // The main condition: the backend was still there while the worker was inside its call.
    QVERIFY(!closed.goneDuringRead);
    QCOMPARE(files, QStringList{QStringLiteral("a.txt")});
    // Freed only once the event loop runs again.
    QVERIFY(!gate.backendGone);
    QCOMPARE(remote->tree().read(target, 0, -1).data, QByteArray("before\n"));
    // The waiting macro runs the event loop, which lets the deferred deletion happen. It also
    // proves that the backend is freed in the end and not kept for good.
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

void TestCheckpoints::restoreRangesAcrossTurns()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    writeFile(ws("a"), "a0");
    writeFile(ws("b"), "b0");
    // The first turn records "a" as a0. The second records "a" as a1 and "b" as b0, so the file
    // "a" has two snapshots in the chain.
    const QString turn1 = store->beginTurn(conversation, QStringLiteral("r1-") + conversation);
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("a"), QStringLiteral("r1-") + conversation);
    writeFile(ws("a"), "a1");
    const QString turn2 = store->beginTurn(conversation, QStringLiteral("r2-") + conversation);
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("a"), QStringLiteral("r2-") + conversation);
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("b"), QStringLiteral("r2-") + conversation);
    writeFile(ws("a"), "a2");
    writeFile(ws("b"), "b2");

    QString error;
    // From the second turn on there is only its own snapshot of each file, giving a1 and b0.
    store->restore(turn2, m_workspace.get(), &error);
    QCOMPARE(readAll(ws("a")), QByteArray("a1"));
    QCOMPARE(readAll(ws("b")), QByteArray("b0"));
    // Puts the agent's final state back, so the next restore has the whole way to go.
    writeFile(ws("a"), "a2");
    writeFile(ws("b"), "b2");
    QVERIFY(store->canRestore(turn1));
    // Restoring from the first turn also takes in the later one. For "a" the oldest snapshot wins,
    // a0 over a1, and "b" comes back although the first turn never recorded it.
    store->restore(turn1, m_workspace.get(), &error);
    QCOMPARE(readAll(ws("a")), QByteArray("a0"));
    QCOMPARE(readAll(ws("b")), QByteArray("b0"));
    QVERIFY(error.isEmpty());
}

void TestCheckpoints::createdFileIsDeletedOnRestore()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("new/dir/made.txt"), QString());
    QCOMPARE(store->checkpoint(id).files.size(), 0); // its folder did not exist: the gate refused
    QVERIFY(QDir().mkpath(ws("new/dir")));
    // Now the folder exists and the file does not, so the capture records that there was no file.
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("new/dir/made.txt"), QString());
    writeFile(ws("new/dir/made.txt"), "created");
    QString error;
    // Undoing a creation means removal, and the returned name says so with its suffix.
    QCOMPARE(store->restore(id, m_workspace.get(), &error), QStringList{QStringLiteral("new/dir/made.txt (deleted)")});
    QVERIFY(!QFile::exists(ws("new/dir/made.txt")));
    // Only the file goes; the folder made for it stays.
    QVERIFY(QFileInfo(ws("new/dir")).isDir());
}

void TestCheckpoints::sizeLimit()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // The limit is inclusive: a file of exactly that size is kept, and one byte more is skipped.
    const QByteArray exact(int(AgentCheckpointStore::kSnapshotLimit), 'e');
    const QByteArray over(int(AgentCheckpointStore::kSnapshotLimit) + 1, 'o');
    writeFile(ws("exact"), exact);
    writeFile(ws("over"), over);
    const QString id = store->beginTurn(conversation, QString());
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("exact"), QString());
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("over"), QString());
    QCOMPARE(store->checkpoint(id).files.size(), 1);
    // The larger file is remembered as skipped, so a restore can name it and leave it alone.
    QCOMPARE(store->checkpoint(id).skipped.size(), 1);
    writeFile(ws("exact"), "x");
    writeFile(ws("over"), "y");

    QString error;
    QCOMPARE(store->restore(id, m_workspace.get(), &error), QStringList{QStringLiteral("exact")});
    QCOMPARE(readAll(ws("exact")), exact);
    // The skipped file keeps the agent's "y", since no earlier content was kept for it, and the
    // error has to mention it.
    QCOMPARE(readAll(ws("over")), QByteArray("y"));
    QVERIFY2(error.contains(QStringLiteral("over")), qPrintable(error));
    // The skipped file survives the file and does not read as "did not exist".
    const QJsonObject stored = QJsonDocument::fromJson(readAll(AgentCheckpointStore::storagePath(conversation)))
                                   .object().value(QStringLiteral("checkpoints")).toArray().first().toObject();
    QCOMPARE(stored.value(QStringLiteral("files")).toArray().size(), 1);
    QCOMPARE(stored.value(QStringLiteral("skipped")).toArray().size(), 1);
}

void TestCheckpoints::unreadableFileIsNotRecordedAsEmpty()
{
    auto *backend = new UnreadableBackend;
    // The replacement needs the same root as the opened workspace before it takes over, so that
    // paths still resolve inside it.
    backend->setRoot(m_root);
    m_workspace->setFileBackend(backend);
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // This helper writes to disk directly, so the file exists although the backend cannot read it.
    writeFile(ws("keep.txt"), "precious");
    const QString id = store->beginTurn(conversation, QString());
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("keep.txt"), QString());
    // No snapshot may be made. An empty one would wipe the file on restore, and one marked as not
    // existing would delete it.
    QVERIFY(store->checkpoint(id).files.isEmpty());
    QCOMPARE(store->checkpoint(id).skipped.size(), 1);

    QString error;
    QVERIFY(store->restore(id, m_workspace.get(), &error).isEmpty());
    QCOMPARE(readAll(ws("keep.txt")), QByteArray("precious"));
    QVERIFY(error.contains(QStringLiteral("keep.txt")));
}

void TestCheckpoints::restoreRefusesPathsOutsideTheWorkspace()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // Next to the workspace folder, so it is a real, writable file that only the path rule
    // protects.
    const QString outside = QFileInfo(m_dir->path()).canonicalFilePath() + QStringLiteral("/outside.txt");
    writeFile(outside, "outside");
    const QString id = store->beginTurn(conversation, QString());
    // Recording content directly skips the path check that a capture makes, so the refusal has to
    // come from the restore itself. The shown path is left empty, which is why the absolute one
    // appears in the results.
    store->recordBeforeWrite(id, outside, QString(), "overwritten", true);
    // A second, proper entry shows that a refused file does not stop the others from being
    // restored.
    store->recordBeforeWrite(id, ws("gone.txt"), QString(), QByteArray(), false);
    writeFile(ws("gone.txt"), "agent made");

    QString error;
    QList<AgentRestoreFailure> failed;
    const QStringList restored = store->restore(id, m_workspace.get(), &error, &failed);
    QCOMPARE(restored, QStringList{ws("gone.txt") + QStringLiteral(" (deleted)")});
    QCOMPARE(readAll(outside), QByteArray("outside"));
    QVERIFY2(error.contains(outside), qPrintable(error));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().path, outside);
    QVERIFY(!failed.first().reason.isEmpty());
}

void TestCheckpoints::failedRemovalIsReported()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    // Recorded as not existing, so the restore will want to remove whatever is at this path, and
    // by then it is a folder with a file in it.
    store->recordBeforeWrite(id, ws("became-dir"), QStringLiteral("became-dir"), QByteArray(), false);
    writeFile(ws("became-dir/inner.txt"), "inner");
    QString error;
    // The list starts with an entry of its own to check that the restore clears it: afterwards it
    // holds one failure, the new one.
    QList<AgentRestoreFailure> failed{{QStringLiteral("stale"), QStringLiteral("from before")}};
    QVERIFY(store->restore(id, m_workspace.get(), &error, &failed).isEmpty());
    QVERIFY(error.contains(QStringLiteral("became-dir")));
    // The folder must not be removed along with its content.
    QVERIFY(QFile::exists(ws("became-dir/inner.txt")));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().path, QStringLiteral("became-dir"));
    QVERIFY(error.contains(failed.first().reason));
}

void TestCheckpoints::restoreLatestAndAll()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    QString error;
    // A turn without captured files has nothing to restore and does not count as a checkpoint to
    // go back to.
    store->beginTurn(conversation, QString());
    QVERIFY(store->restoreAll(conversation, m_workspace.get(), &error).isEmpty());
    QCOMPARE(error, QStringLiteral("No checkpoint to restore"));
    QVERIFY(!store->conversationHasRestorableChanges(conversation));

    writeFile(ws("l.txt"), "before");
    const QString withChanges = store->beginTurn(conversation, QString());
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("l.txt"), QString());
    writeFile(ws("l.txt"), "after");
    // The newest turn is empty on purpose. restoreLatest has to pass over it to the turn before,
    // which recorded the file.
    const QString newest = store->beginTurn(conversation, QString());
    QVERIFY(!store->canRestore(newest));
    QVERIFY(store->canRestore(withChanges));
    // Cleared so that the later check for an empty error speaks of this call alone.
    error.clear();
    QCOMPARE(store->restoreLatest(conversation, m_workspace.get(), &error), QStringList{QStringLiteral("l.txt")});
    QCOMPARE(readAll(ws("l.txt")), QByteArray("before"));
    QVERIFY(error.isEmpty());
}

void TestCheckpoints::restoreErrors()
{
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // Starts with other text to check that the call replaces it.
    QString error = QStringLiteral("stale");
    QVERIFY(store->restore(QStringLiteral("nope"), m_workspace.get(), &error).isEmpty());
    QCOMPARE(error, QStringLiteral("Checkpoint not found"));
    // The checkpoint exists here, so the missing workspace is the only possible reason for the
    // refusal.
    const QString id = store->beginTurn(newId(), QString());
    QVERIFY(store->restore(id, nullptr, &error).isEmpty());
    QCOMPARE(error, QStringLiteral("Workspace unavailable"));
    QVERIFY(store->restoreRange({}, 0, m_workspace.get(), &error).isEmpty());
    QCOMPARE(error, QStringLiteral("Checkpoint not found"));
    // Nothing to choose: no conversation and a task without checkpoint.
    store->captureResolvedContent(QString(), QStringLiteral("no-such-task"), ws("x"), QStringLiteral("x"), "x", true);
    // The capture neither fails nor makes up a checkpoint for a task that no turn was begun for.
    QVERIFY(store->checkpointIdForTask(QStringLiteral("no-such-task")).isEmpty());
}

void TestCheckpoints::loadedTaskLookupNeedsTheConversation()
{
    const QString conversation = newId();
    const QString task = QStringLiteral("disk-task-") + conversation;
    // This checkpoint is written straight to disk, as an earlier session would have left it,
    // without the running store knowing of it.
    const QJsonObject cp{{QStringLiteral("id"), newId()},
                         {QStringLiteral("taskId"), task},
                         {QStringLiteral("files"), QJsonArray{AgentCheckpointStore::snapshotToJson(
                                                       {ws("q"), QStringLiteral("q"), "q", true})}}};
    writeFile(AgentCheckpointStore::storagePath(conversation),
              QJsonDocument(QJsonObject{{QStringLiteral("checkpoints"), QJsonArray{cp}}}).toJson());
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // The task name alone does not tell which file to load, so the lookup finds nothing until the
    // conversation has been loaded.
    QVERIFY(!store->canRestoreTask(task));
    store->ensureConversationLoaded(conversation);
    QVERIFY(store->canRestoreTask(task));
    // With both the conversation and the task given, the chain starts at that task's own
    // checkpoint.
    QCOMPARE(store->resolveChainStartId(conversation, task), cp.value(QStringLiteral("id")).toString());
}

void TestCheckpoints::concurrentCaptures()
{
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    for (int i = 0; i < 16; ++i)
        writeFile(ws(QStringLiteral("p%1").arg(i)), QByteArray::number(i));
    QList<int> jobs;
    for (int i = 0; i < 64; ++i)
        jobs.append(i);
    WorkspaceService *workspace = m_workspace.get();
    // Four racing captures of each of 16 files.
    QtConcurrent::blockingMap(jobs, [&](int job) {
        // Jobs 3, 19, 35 and 51, for example, all capture "p3". Whichever comes first records it,
        // and the rest must add nothing.
        store->capturePath(conversation, workspace, QStringLiteral("p%1").arg(job % 16), QString());
    });
    QCOMPARE(store->checkpoint(id).files.size(), 16);
    // The file matters as well as the memory: a save made from an older state must not land last
    // and drop files recorded since.
    const QJsonArray stored = QJsonDocument::fromJson(readAll(AgentCheckpointStore::storagePath(conversation)))
                                  .object().value(QStringLiteral("checkpoints")).toArray();
    QCOMPARE(stored.first().toObject().value(QStringLiteral("files")).toArray().size(), 16);
}

// Two extra folders of one name: each file keeps a shown path of its own,
// both files' earlier contents are kept, and a restore brings both back.
void TestCheckpoints::capturesInSameNamedExtraFoldersKeepBoth()
{
    // Both folders lie outside the workspace and end in the same name, so a shown path built from
    // the folder's name alone would be the same for both files.
    const QString first = m_dir->path() + QStringLiteral("/a/lib");
    const QString second = m_dir->path() + QStringLiteral("/b/lib");
    QVERIFY(QDir().mkpath(first) && QDir().mkpath(second));
    QVERIFY(m_workspace->addExtraFolder(first));
    QVERIFY(m_workspace->addExtraFolder(second));
    const QString one = QFileInfo(first).canonicalFilePath() + QStringLiteral("/f.txt");
    const QString two = QFileInfo(second).canonicalFilePath() + QStringLiteral("/f.txt");
    writeFile(one, "one");
    writeFile(two, "two");
    // The shown paths must differ, otherwise the second file could pass for one already recorded
    // in this turn.
    QVERIFY(m_workspace->resolvePath(one, PathAccess::Write).relativePath
            != m_workspace->resolvePath(two, PathAccess::Write).relativePath);

    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    store->capturePath(conversation, m_workspace.get(), one, QString());
    store->capturePath(conversation, m_workspace.get(), two, QString());
    QCOMPARE(store->checkpoint(id).files.size(), 2);
    writeFile(one, "changed");
    writeFile(two, "changed");
    QString error;
    store->restore(id, m_workspace.get(), &error);
    QCOMPARE(readAll(one), QByteArray("one"));
    QCOMPARE(readAll(two), QByteArray("two"));
}

void TestCheckpoints::changedSinceWithoutARecordOfTheAgentsText_data()
{
    QTest::addColumn<bool>("existed");
    QTest::addColumn<QByteArray>("now"); // empty: no file
    QTest::addColumn<bool>("recorded"); // the agent's text kept with the checkpoint
    QTest::addColumn<bool>("listed");
    // In the rows without a record, a file is listed when it exists and differs from the earlier
    // state. One that is gone is not listed, since putting it back writes over nothing.
    QTest::newRow("no record, the file holds the earlier text") << true << QByteArray("before\n") << false << false;
    QTest::newRow("no record, the file holds other text") << true << QByteArray("other\n") << false << true;
    QTest::newRow("no record, the file is gone") << true << QByteArray() << false << false;
    QTest::newRow("no record, a file where none was") << false << QByteArray("made\n") << false << true;
    QTest::newRow("no record, still no file") << false << QByteArray() << false << false;
    // Same file content as in the second row, but known here to be the agent's, so there is
    // nothing to ask.
    QTest::newRow("recorded, the file holds the agent's text") << true << QByteArray("other\n") << true << false;
    QTest::newRow("recorded, the file is gone since") << true << QByteArray() << true << false;
}

// A checkpoint kept before what the agent left in a file was recorded (an
// older store) cannot tell the agent's text from the user's: a restore asks
// about every file that does not hold what it would put back.
void TestCheckpoints::changedSinceWithoutARecordOfTheAgentsText()
{
    QFETCH(bool, existed);
    QFETCH(QByteArray, now);
    QFETCH(bool, recorded);
    QFETCH(bool, listed);
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    // The file has to exist before the capture, because the capture is what notes whether it was
    // there.
    if (existed)
        writeFile(ws("f.txt"), "before\n");
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("f.txt"), QString());
    QCOMPARE(store->checkpoint(id).files.size(), 1);
    if (now.isEmpty())
        QFile::remove(ws("f.txt"));
    else
        writeFile(ws("f.txt"), now);
    if (recorded) {
        // For the missing file the record still says that the agent left text, which makes the
        // removal a later event.
        const QByteArray left = now.isEmpty() ? QByteArray("agent\n") : now;
        store->noteChange(conversation, ws("f.txt"), &left);
    }
    // With booleans on both sides this reads: the record is empty exactly when nothing was noted.
    QVERIFY(store->checkpoint(id).after.isEmpty() != recorded);
    QStringList changed;
    for (const AgentRestoreConflict &file : store->changedSince(id, m_workspace.get()))
        changed << file.path;
    QCOMPARE(changed, listed ? QStringList{QStringLiteral("f.txt")} : QStringList());
}

void TestCheckpoints::restoreLooksAgainAtTheWrite_data()
{
    QTest::addColumn<QByteArray>("seen"); // what the file held when changedSince was asked
    QTest::addColumn<bool>("allowed");    // the user let the restore write over what was seen
    QTest::addColumn<QByteArray>("atWrite"); // what the file holds at the write
    QTest::addColumn<bool>("written");
    QTest::newRow("the agent's text, saved by the user after the question") << QByteArray("agent\n") << false
                                                                             << QByteArray("mine\n") << false;
    QTest::newRow("the agent's text, still the agent's") << QByteArray("agent\n") << false << QByteArray("agent\n")
                                                        << true;
    QTest::newRow("the user's text, allowed and unchanged") << QByteArray("mine\n") << true << QByteArray("mine\n")
                                                           << true;
    // The permission covers the state that was shown and not the path in general, so a newer save
    // is outside it.
    QTest::newRow("the user's text, allowed, saved again after") << QByteArray("mine\n") << true
                                                                << QByteArray("mine again\n") << false;
    QTest::newRow("the user's text, not allowed") << QByteArray("mine\n") << false << QByteArray("mine\n") << false;
}

// Each file is compared again right before its write: one saved between the
// question and the write is the user's and stays, named as changed meanwhile.
void TestCheckpoints::restoreLooksAgainAtTheWrite()
{
    QFETCH(QByteArray, seen);
    QFETCH(bool, allowed);
    QFETCH(QByteArray, atWrite);
    QFETCH(bool, written);
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    writeFile(ws("f.txt"), "before\n");
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("f.txt"), QString());
    const QByteArray agent("agent\n");
    writeFile(ws("f.txt"), agent);
    // From here on the store can tell the agent's text from anything the user saves.
    store->noteChange(conversation, ws("f.txt"), &agent);
    writeFile(ws("f.txt"), seen);
    // Maps each absolute path to the state the user agreed to write over. When the file holds the
    // agent's text, changedSince lists nothing and the map stays empty.
    QHash<QString, QByteArray> writeOver;
    for (const AgentRestoreConflict &file : store->changedSince(id, m_workspace.get())) {
        if (allowed)
            writeOver.insert(file.absolutePath, file.state);
    }
    // This stands for the time between the answer and the write: the file may now differ from what
    // was asked about.
    writeFile(ws("f.txt"), atWrite);
    QString error;
    QList<AgentRestoreConflict> meanwhile;
    const QStringList restored = store->restore(id, m_workspace.get(), &error, nullptr, {}, writeOver, &meanwhile);
    // A file kept for the user is not an error as long as the caller passes a list to receive it.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(readAll(ws("f.txt")), written ? QByteArray("before\n") : atWrite);
    QCOMPARE(restored, written ? QStringList{QStringLiteral("f.txt")} : QStringList());
    QCOMPARE(meanwhile.size(), written ? 0 : 1);
    // Without a list to take them, such files are failures, named.
    if (!written) {
        // The same restore once more, now without that list. The file still stays, and it is
        // reported among the failures.
        QList<AgentRestoreFailure> failed;
        (void)store->restore(id, m_workspace.get(), &error, &failed, {}, writeOver);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(readAll(ws("f.txt")), atWrite);
    }
}

void TestCheckpoints::savedInTheGapIsKept_data()
{
    QTest::addColumn<QString>("change"); // what the agent did to f.txt
    QTest::addColumn<QString>("gap");    // how the user's save lands between the check and the commit
    // Three kinds of change with two kinds of save give six rows.
    for (const char *change : {"edited", "created", "deleted"}) {
        for (const char *gap : {"written in place", "saved through a new file"})
            QTest::addRow("%s by the agent, %s", change, gap) << change << gap;
    }
}

// The restore's last look passes, then the user saves the file before the
// write commits: the commit's own look sees another file and keeps it.
void TestCheckpoints::savedInTheGapIsKept()
{
    QFETCH(QString, change);
    QFETCH(QString, gap);
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    const QString path = ws("f.txt");
    // For "created" there is no file yet, so the capture records its absence and the restore will
    // want to delete it.
    if (change != QLatin1String("created"))
        writeFile(path, "before\n");
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("f.txt"), QString());
    const QByteArray agent("agent\n");
    if (change == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(path));
        // A null pointer records that the agent removed the file, as opposed to leaving it empty.
        store->noteChange(conversation, path, nullptr);
    } else {
        writeFile(path, agent);
        store->noteChange(conversation, path, &agent);
    }
    // Nothing differs before the restore starts, so only the comparison at the commit can notice
    // the save made below.
    QVERIFY(store->changedSince(id, m_workspace.get()).isEmpty());
    // Of the agent's size, so only the content and the time tell it apart.
    const QByteArray mine = change == QLatin1String("deleted") ? QByteArray("mine\n") : QByteArray("mine!\n");
    // "agent\n" and "mine!\n" are both six bytes long. Where the agent deleted the file there is
    // no size to match, and a shorter text will do.
    int calls = 0;
    // The hook runs between the restore's last look and its commit, which makes an otherwise rare
    // moment repeatable.
    IFileBackend::setWriteBackGapForTests([&](const QString &at) {
        // The counter goes up only for this path, and only the first call saves. The later check
        // for exactly one call also proves that the gap was reached.
        if (at != path || calls++ > 0)
            return;
        // Writing in place keeps the same file on disk with new content. The other branch renames
        // a new file over the path, as many editors do, so both the identity and the content
        // change.
        if (gap == QLatin1String("written in place")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(mine), mine.size());
        } else {
            writeFile(path + QStringLiteral(".new"), mine);
            QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                             QFile::encodeName(path).constData()) == 0);
        }
    });
    // The hook is global and refers to this test's local variables, so it must be gone by the time
    // they are, even after a failed check.
    const auto reset = qScopeGuard([] { IFileBackend::setWriteBackGapForTests({}); });
    QString error;
    QList<AgentRestoreConflict> meanwhile;
    const QStringList restored = store->restore(id, m_workspace.get(), &error, nullptr, {}, {}, &meanwhile);
    QCOMPARE(calls, 1);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(readAll(path), mine);
    QVERIFY(restored.isEmpty());
    QCOMPARE(meanwhile.size(), 1);
    QCOMPARE(meanwhile.first().absolutePath, path);
    // The conflict carries the state of what the agent left, or of no file at all, and not that of
    // the user's save.
    QCOMPARE(meanwhile.first().state, AgentFileState::of(change == QLatin1String("deleted") ? nullptr : &agent));
    // Counts hidden files too, so a temporary file left behind by the abandoned write would show
    // up under a name containing "f.txt".
    QVERIFY(QDir(m_root).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("f.txt")).size() == 1);
}

void TestCheckpoints::takenOverOnlyAsShown_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("savedAgain");
    QTest::newRow("a short text saved again after the question stays") << qint64(6) << true;
    // One byte past the limit, so the content is not kept whole for comparison and other marks of
    // the file have to tell the two saves apart.
    QTest::newRow("a file too large to read saved again after the question stays")
        << AgentCheckpointStore::kSnapshotLimit + 1 << true;
    QTest::newRow("a file too large to read, as shown, is taken back") << AgentCheckpointStore::kSnapshotLimit + 1
                                                                      << false;
}

// Taking the checkpoint's text over the user's is asked about the file as
// it was then: saved again while the question was open, even at the same
// size, it stays, whether or not it can be read whole.
void TestCheckpoints::takenOverOnlyAsShown()
{
    QFETCH(qint64, size);
    QFETCH(bool, savedAgain);
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    const QString path = ws("f.txt");
    writeFile(path, "before\n");
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("f.txt"), QString());
    const QByteArray agent("agent\n");
    writeFile(path, agent);
    store->noteChange(conversation, path, &agent);
    // The user's first save, the one the question is about.
    writeFile(path, QByteArray(qsizetype(size), 'u'));
    const QList<AgentRestoreConflict> asked = store->changedSince(id, m_workspace.get());
    QCOMPARE(asked.size(), 1);
    // Same length and another letter, so the size alone cannot give the second save away.
    const QByteArray again(qsizetype(size), 'v');
    if (savedAgain) {
        const QDateTime shown = QFileInfo(path).lastModified();
        writeFile(path, again);
        // Two writes in quick succession can end up with the same time stamp, so the second is set
        // five seconds later than the one shown. Opening for reading and writing leaves the
        // content in place.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(shown.addSecs(5), QFileDevice::FileModificationTime));
    }
    QString error;
    QList<AgentRestoreConflict> meanwhile;
    // The state handed over is the one from the question. The restore may write only while the
    // file still matches it.
    const QStringList restored = store->restore(id, m_workspace.get(), &error, nullptr, {},
                                                {{path, asked.first().state}}, &meanwhile);
    QCOMPARE(readAll(path), savedAgain ? again : QByteArray("before\n"));
    QCOMPARE(meanwhile.size(), savedAgain ? 1 : 0);
    QCOMPARE(restored.size(), savedAgain ? 0 : 1);
}

void TestCheckpoints::writeBackOfUnusualFiles_data()
{
    QTest::addColumn<QString>("kind");
    // "-" is needed because an empty value already means a file with no bytes in it, and the two
    // cases must end differently.
    QTest::addColumn<QByteArray>("before"); // "-": no file before the agent
    QTest::addColumn<QByteArray>("agent");  // "-": the agent removed it
    QTest::addColumn<QByteArray>("expected"); // f.txt after the restore; "-": none
    QTest::newRow("CRLF text comes back byte for byte") << "plain" << QByteArray("a\r\nb\r\n") << QByteArray("a\nb\n")
                                                        << QByteArray("a\r\nb\r\n");
    QTest::newRow("an emptied file gets its text back") << "plain" << QByteArray("text\n") << QByteArray()
                                                        << QByteArray("text\n");
    // The agent created this file, so the restore removes it. In the next row the file was there
    // and empty, so it stays and is emptied again.
    QTest::newRow("an empty file the agent made goes") << "plain" << QByteArray("-") << QByteArray() << QByteArray("-");
    QTest::newRow("an empty file the agent filled is empty again") << "plain" << QByteArray() << QByteArray("x\n")
                                                                   << QByteArray();
    QTest::newRow("written through a link, the link stays") << "link" << QByteArray("text\n") << QByteArray("agent\n")
                                                            << QByteArray("text\n");
    // The expected text is read through the link: the target still holds what the user put there.
    QTest::newRow("a link the user put where the agent made a file stays")
        << "link in place" << QByteArray("-") << QByteArray("agent\n") << QByteArray("target\n");
    QTest::newRow("a read-only file is not written") << "read-only" << QByteArray("text\n") << QByteArray("agent\n")
                                                     << QByteArray("agent\n");
}

// Each write-back goes through the one backend call; the file's kind and
// bytes come through it as they were.
void TestCheckpoints::writeBackOfUnusualFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, agent);
    QFETCH(QByteArray, expected);
    const QString conversation = newId();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->beginTurn(conversation, QString());
    const QString path = ws("f.txt");
    const QString target = ws("target.txt");
    // Only for this kind does the file exist behind a link from the start; "link in place" gets
    // its link after the agent's change.
    const bool link = kind == QLatin1String("link");
    if (link) {
        writeFile(target, before);
        // Creates the link at the second path, pointing to the first.
        QVERIFY(QFile::link(target, path));
    } else if (before != "-") {
        writeFile(path, before);
    }
    store->capturePath(conversation, m_workspace.get(), QStringLiteral("f.txt"), QString());
    if (agent == "-") {
        QVERIFY(QFile::remove(path));
        store->noteChange(conversation, path, nullptr);
    } else {
        // The agent's text goes to the target, so the link itself is not touched before the
        // restore.
        writeFile(link ? target : path, agent);
        store->noteChange(conversation, path, &agent);
    }
    if (kind == QLatin1String("link in place")) {
        // The user swaps the agent's file for a link to a file of their own, which a write or a
        // removal at this path must respect.
        QVERIFY(QFile::remove(path));
        writeFile(target, "target\n");
        QVERIFY(QFile::link(target, path));
    }
    if (kind == QLatin1String("read-only"))
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
    // Gives the write permission back on each way out, including a failed check.
    const auto writable = qScopeGuard([&] { QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner); });
    QString error;
    QList<AgentRestoreConflict> meanwhile;
    (void)store->restore(id, m_workspace.get(), &error, nullptr, {}, {}, &meanwhile);
    if (expected == "-") {
        // exists() follows links and would report a dangling one as missing, so the link itself is
        // ruled out separately.
        QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
    } else {
        QCOMPARE(readAll(path), expected);
    }
    // The content alone would not show whether the link had been replaced by an ordinary file, so
    // its kind is checked too.
    if (link || kind == QLatin1String("link in place"))
        QVERIFY(QFileInfo(path).isSymLink());
    // A read-only file must be named as such. A link put in the file's place may be reported
    // either as a conflict or as an error, and the other kinds must come back with neither.
    if (kind == QLatin1String("read-only"))
        QVERIFY2(error.contains(QStringLiteral("read-only")), qPrintable(error));
    else if (kind == QLatin1String("link in place")) // kept, and named
        QVERIFY2(meanwhile.size() == 1 || error.contains(QStringLiteral("f.txt")), qPrintable(error));
    else
        QVERIFY2(error.isEmpty() && meanwhile.isEmpty(), qPrintable(error));
}

VORLEX_TEST_MAIN(TestCheckpoints)
#include "tst_checkpoints.moc"
