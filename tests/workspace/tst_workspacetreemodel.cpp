/*
 * Drives a WorkspaceTreeModel through folder listings, change notices, failures and root changes,
 * over memory, local disk and remote backends. A typical test fills a backend, hands the model a
 * non-owning handle, sets the root, then waits for directoryLoaded or a row count. Listings run
 * off the test's thread and their results come in through the event loop, so the order of steps
 * matters: spies are in place before the call they watch, and waits use the QTRY macros, which
 * keep events running. Two backend subclasses make timing and failure repeatable, one by failing
 * listings on demand and one by holding a listing after it has been read.
 */
#include "core/workspace/localfilebackend.h"
#include "core/workspace/memoryfilebackend.h"
#include "core/events/eventbus.h"
#include "core/workspace/workspacetreemodel.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/heldremote.h"
#include "tests/support/testenv.h"
#include "tests/workspace/backendfixture.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

namespace {
// The model keeps its backend weakly; these tests own theirs and keep a
// handle for as long as the model lists.
std::shared_ptr<IFileBackend> unowned(IFileBackend *backend)
{
    // The empty deleter means that dropping the last handle expires the model's weak pointer but
    // leaves the backend itself alive. The backend must therefore outlive the returned handle,
    // which is why the tests declare it first and keep the handle in a local.
    return std::shared_ptr<IFileBackend>(backend, [](IFileBackend *) {});
}


using WriteMode = IFileBackend::WriteMode;

// A memory tree whose listings can be made to fail, as a remote host that
// times out would.
class FlakyBackend final : public ForwardingMemoryBackend {
public:
    // Both members are atomic because the test's thread sets or reads them while list() runs on a
    // pool thread.
    std::atomic<bool> failList = false;
    mutable std::atomic<int> failedLists = 0;
    QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                              FileIoResult *result) const override
    {
        // The failure travels through result alone: the returned list is empty, just as for a
        // folder without entries, so a caller has to look at result to tell the two apart.
        if (failList) {
            ++failedLists;
            if (result)
                *result = FileIoResult::failure(QStringLiteral("timeout"), QStringLiteral("The host did not answer."));
            return {};
        }
        return ForwardingMemoryBackend::list(path, options, result);
    }
};

// A memory tree whose next listing of one folder, once armed, is read and
// then held until the test lets it go: a change made meanwhile is not in it.
class ListingHeldAfterRead final : public ForwardingMemoryBackend {
public:
    QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                              FileIoResult *result) const override
    {
        // Reading comes before the hold. Were the order reversed, the listing would pick up
        // changes made during the hold and the stale case could not arise.
        QList<FileListEntry> entries = ForwardingMemoryBackend::list(path, options, result);
        // The path is tested first, so a listing of another folder does not use up the arming. The
        // exchange makes the hold a single shot: the follow-up listing of the same folder passes
        // straight through.
        if (path == heldPath && armed.exchange(false)) {
            // Two semaphores form a handshake: entered tells the test that the old contents have
            // been read, and release keeps the listing thread blocked until the test gives a
            // permit.
            entered.release();
            release.acquire();
        }
        return entries;
    }
    // A plain string without a lock, so it has to be set before the model starts listing and left
    // alone afterwards.
    QString heldPath;
    mutable std::atomic<bool> armed = false;
    mutable QSemaphore entered;
    mutable QSemaphore release;
};

// Returns display names in row order and does not fetch, so an unloaded folder gives an empty
// list. Callers that don't care about the order sort the result themselves.
QStringList childNames(const WorkspaceTreeModel &model, const QModelIndex &parent)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(parent); ++row)
        names << model.index(row, 0, parent).data().toString();
    return names;
}

// The default content is one byte, a size that lazyLoading relies on. QVERIFY returns from this
// helper alone: a failed write marks the test as failed, but the calling test runs on.
void put(IFileBackend &backend, const QString &path, const QByteArray &bytes = "x")
{
    QVERIFY(backend.write(path, bytes, WriteMode::Truncate).ok);
}

} // namespace

// QtTest runs the private slots as separate tests, and a slot ending in _data supplies the rows
// for the slot of the same name. The tests build their own model and backend, so no tree state
// passes from one to the next. The timeouts are upper limits; a wait ends as soon as its condition
// holds.
class TestWorkspaceTreeModel : public QObject {
    Q_OBJECT

private slots:
    void cleanupTestCase() { stopServedHost(); }

    // A folder is listed on the pool; a remote closing meanwhile must not
    // free the backend under the listing.
    void listingOutlivesAClosedRemote()
    {
        EventBus bus;
        WorkspaceService workspace(&bus);
        ReadGate gate;
        gate.call = HeldCall::List;
        QVERIFY(openHeldRemote(workspace, &gate, QStringLiteral("a.txt"), "kept\n"));
        WorkspaceTreeModel model;
        // The shared handle is a temporary here, not kept in a local as in the other tests. Once
        // the workspace closes the remote, a running listing has to hold the backend alive by
        // itself.
        model.setBackend(workspace.sharedFileBackend());
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        const QModelIndex root = model.setRootPath(workspace.root());
        const HeldClose closed = closeWhileReadHeld(workspace, &gate);
        QVERIFY(closed.entered);
        // The backend must still exist while its read is held, even though the close has already
        // been entered.
        QVERIFY(!closed.goneDuringRead);
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
        QCOMPARE(model.rowCount(root), 1);
        QCOMPARE(model.fileName(model.index(0, 0, root)), QStringLiteral("a.txt"));
        // The other half of the rule: once the listing is done its handle must go too, so the
        // backend is destroyed and not kept alive by the model.
        QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
    }

    // The same walk over each backend kind, the remote one through the
    // program in host mode on loopback.
    void everyBackend_data()
    {
        QTest::addColumn<QString>("kind");
        // One row per kind, so a failure names the backend it happened on.
        for (const QString &kind : kinds())
            QTest::newRow(qPrintable(kind)) << kind;
    }

    void everyBackend()
    {
        QFETCH(QString, kind);
        Fixture f = makeFixture(kind);
        f.put(f.at(QStringLiteral("a/b/c/deep.txt")), "deep");
        f.put(f.at(QStringLiteral("a/sibling.txt")), "s");
        f.put(f.at(QStringLiteral("top.txt")), "t");
        WorkspaceTreeModel model;
        // The tester checks the model's structure whenever it signals a change and reports an
        // inconsistency as a test failure. Declared after the model, it is destroyed before it.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const std::shared_ptr<IFileBackend> held = unowned(f.backend.get());
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        const QModelIndex root = model.setRootPath(f.root);
        // Waits for the rows and not for a number of signals, because an extra refresh of the root
        // would make a signal count unreliable.
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(root), 2, 10000);
        QStringList names = childNames(model, root);
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("a"), QStringLiteral("top.txt")}));

        // Three unloaded levels, one listing each (the root may be refreshed
        // meanwhile by the notices of the writes above).
        const QString deep = f.at(QStringLiteral("a/b/c/deep.txt"));
        // One call does not get to the file: ensurePath returns false while a level on the way is
        // unlisted and sets off that listing. The macro repeats the call while events run, so the
        // walk goes a level deeper each time a listing arrives.
        QTRY_VERIFY_WITH_TIMEOUT(model.ensurePath(deep), 10000);
        QStringList levels;
        // Root entries are filtered out since their number can vary. What remains must be a, a/b,
        // a/b/c, parent first and without repeats.
        for (const QList<QVariant> &args : loaded) {
            if (args.at(0).toString() != f.root)
                levels << args.at(0).toString();
        }
        QCOMPARE(levels, (QStringList{f.at(QStringLiteral("a")), f.at(QStringLiteral("a/b")), f.at(QStringLiteral("a/b/c"))}));
        // The content "deep" is four bytes long.
        QCOMPARE(model.indexForPath(deep).data(WorkspaceTreeModel::SizeRole).toLongLong(), 4);

        // A change made through the backend reaches the loaded folder.
        QVERIFY(f.backend->write(f.at(QStringLiteral("a/b/c/new.txt")), "n", WriteMode::Truncate).ok);
        // For the remote kind the test raises the notice by hand. The cast gives null for the
        // other kinds, which have to report the write themselves.
        if (auto *remote = qobject_cast<RemoteFileBackend *>(f.backend.get()))
            remote->notifyChanged(f.at(QStringLiteral("a/b/c/new.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(model.indexForPath(f.at(QStringLiteral("a/b/c/new.txt"))).isValid(), 10000);
        QVERIFY(model.indexForPath(deep).isValid());
    }

    // The host stops answering: the refresh that follows a change notice
    // times out and the folder keeps its rows.
    void remoteListingThatFailsKeepsRows()
    {
        Fixture f = makeFixture(kRemote);
        f.put(f.at(QStringLiteral("keep.txt")), "k");
        f.put(f.at(QStringLiteral("dir/inner.txt")), "i");
        auto *remote = qobject_cast<RemoteFileBackend *>(f.backend.get());
        QVERIFY(remote);
        WorkspaceTreeModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const std::shared_ptr<IFileBackend> held = unowned(remote);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        const QModelIndex root = model.setRootPath(f.root);
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(root), 2, 10000);
        // Loads dir as well, so that the end of the test can check that rows below the root
        // survive along with the root's own.
        QTRY_VERIFY_WITH_TIMEOUT(model.ensurePath(f.at(QStringLiteral("dir/inner.txt"))), 10000);

        // Takes the connection and never answers.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        // From here on requests go to the silent server. The rows already loaded came from the
        // real host, so anything lost afterwards is lost through the failed refresh.
        remote->setEndpoint(QStringLiteral("127.0.0.1"), silent.serverPort(), host()->token());
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        const int before = loaded.count();
        remote->notifyChanged(f.at(QStringLiteral("keep.txt")));
        // Waiting for the start first is essential: isLoading is also false before the notice has
        // been handled, and the next wait would then pass without any refresh having run. That
        // second wait is longer because it spans the remote's own timeout.
        QTRY_VERIFY_WITH_TIMEOUT(model.isLoading(root), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(root), 40000);
        // A refresh that fails sends no directoryLoaded. A first listing that fails does send it,
        // as firstListingThatFailsShowsNoChildren shows.
        QCOMPARE(loaded.count(), before);
        QCOMPARE(model.rowCount(root), 2);
        QCOMPARE(model.rowCount(model.indexForPath(f.at(QStringLiteral("dir")))), 1);
        QCOMPARE(removed.count(), 0);
    }

    void emptyModel()
    {
        WorkspaceTreeModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.setRootPath(QStringLiteral("/")).isValid()); // no backend
        QCOMPARE(model.rowCount(), 0);
        MemoryFileBackend backend;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        // An empty path is refused even with a backend set, and the model stays without rows.
        QVERIFY(!model.setRootPath(QString()).isValid());
        QCOMPARE(model.rowCount(), 0);
    }

    void lazyLoading_data()
    {
        QTest::addColumn<bool>("local");
        QTest::newRow("local disk") << true;
        QTest::newRow("memory") << false;
    }

    void lazyLoading()
    {
        QFETCH(bool, local);
        QTemporaryDir temp;
        std::unique_ptr<IFileBackend> backend;
        if (local)
            backend = std::make_unique<LocalFileBackend>();
        else
            backend = std::make_unique<MemoryFileBackend>();
        const QString root = local ? temp.path() : QStringLiteral("/ws");
        backend->setRoot(root);
        // The temporary directory already exists on disk, whereas the memory tree starts without
        // /ws and needs it made.
        if (!local)
            QVERIFY(backend->mkdir(root, true).ok);
        QVERIFY(backend->mkdir(root + QStringLiteral("/src/deep"), true).ok);
        put(*backend, root + QStringLiteral("/src/main.cpp"));
        put(*backend, root + QStringLiteral("/README.md"));
        put(*backend, root + QStringLiteral("/.hidden"));

        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(backend.get());
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        const QModelIndex rootIndex = model.setRootPath(root);
        QVERIFY(rootIndex.isValid());
        // The root folder is itself a row, the single one under the invalid index; its contents
        // are children of rootIndex.
        QCOMPARE(model.rowCount(), 1);
        QVERIFY(model.hasChildren(rootIndex));
        // In Qt's flag values 37 is selectable 1, drag enabled 4 and enabled 32; the 8 is drop
        // enabled. The root lacks editable, 2, which the entries below it have.
        QCOMPARE(model.flags(rootIndex), Qt::ItemFlags(37 | 8));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        QCOMPARE(loaded.at(0).at(0).toString(), QDir::cleanPath(root));
        QStringList names = childNames(model, rootIndex);
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral(".hidden"), QStringLiteral("README.md"), QStringLiteral("src")}));

        const QModelIndex src = model.indexForPath(root + QStringLiteral("/src"));
        QVERIFY(src.isValid());
        // An unlisted folder has zero rows and yet claims children. That pair lets a view draw an
        // expander and call fetchMore when the user opens it.
        QCOMPARE(model.rowCount(src), 0); // not listed until asked
        QVERIFY(model.hasChildren(src));
        QVERIFY(model.canFetchMore(src));
        QCOMPARE(model.flags(src), Qt::ItemFlags(39 | 8));
        model.fetchMore(src);
        // The two rows are the folder deep and main.cpp.
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(src), 2, 10000);
        const QModelIndex readme = model.indexForPath(root + QStringLiteral("/README.md"));
        // 39 is 37 plus editable 2. Without the 8 a file takes no drops, while the folder src
        // above does.
        QCOMPARE(model.flags(readme), Qt::ItemFlags(39));
        QCOMPARE(readme.data(WorkspaceTreeModel::PathRole).toString(), root + QStringLiteral("/README.md"));
        QCOMPARE(readme.data(WorkspaceTreeModel::SizeRole).toLongLong(), 1);
        QVERIFY(model.indexForPath(root + QStringLiteral("/.hidden")).data(WorkspaceTreeModel::IsHiddenRole).toBool());

        // mimeData returns a new object that the caller owns. The URLs follow the order of the
        // indexes passed in, so the README is at position 2.
        std::unique_ptr<QMimeData> mime(model.mimeData({rootIndex, src, readme}));
        QCOMPARE(mime->urls().size(), 3);
        QCOMPARE(mime->urls().at(2), QUrl::fromLocalFile(root + QStringLiteral("/README.md")));
        QCOMPARE(model.mimeTypes(), QStringList{QStringLiteral("text/uri-list")});

        // Outside the root and invalid input give empty answers.
        QVERIFY(!model.indexForPath(QStringLiteral("/elsewhere")).isValid());
        // With root /ws the path cleans to /x, which lies outside although the text starts with
        // the root. A bare prefix comparison would accept it.
        QVERIFY(!model.indexForPath(root + QStringLiteral("/src/../../x")).isValid());
        QVERIFY(!model.ensurePath(QStringLiteral("/elsewhere/file")));
    }

    void testerFollowsChanges_data()
    {
        QTest::addColumn<bool>("local");
        QTest::newRow("local disk") << true;
        QTest::newRow("memory") << false;
    }

    void testerFollowsChanges()
    {
        QFETCH(bool, local);
        QTemporaryDir temp;
        std::unique_ptr<IFileBackend> backend;
        if (local)
            backend = std::make_unique<LocalFileBackend>();
        else
            backend = std::make_unique<MemoryFileBackend>();
        const QString root = local ? temp.path() : QStringLiteral("/ws");
        backend->setRoot(root);
        QVERIFY(backend->mkdir(root + QStringLiteral("/a/b"), true).ok);
        put(*backend, root + QStringLiteral("/a/b/c.txt"));
        WorkspaceTreeModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const std::shared_ptr<IFileBackend> held = unowned(backend.get());
        model.setBackend(held);
        model.setRootPath(root);
        // Lists the root, a and a/b. The changes below need loaded folders, since rows are updated
        // just where they have been listed.
        QTRY_VERIFY_WITH_TIMEOUT(model.ensurePath(root + QStringLiteral("/a/b/c.txt")), 10000);
        put(*backend, root + QStringLiteral("/a/b/d.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(model.indexForPath(root + QStringLiteral("/a/b/d.txt")).isValid(), 10000);
        QVERIFY(backend->rename(root + QStringLiteral("/a/b"), root + QStringLiteral("/a/renamed")).ok);
        QTRY_VERIFY_WITH_TIMEOUT(model.indexForPath(root + QStringLiteral("/a/renamed")).isValid(), 10000);
        // Checked without a wait: once the new name is there, the old folder must already be gone
        // together with the rows loaded below it.
        QVERIFY(!model.indexForPath(root + QStringLiteral("/a/b/c.txt")).isValid());
        // Setting the same root again must leave a model that can be walked anew, down to the file
        // that moved with the renamed folder.
        model.setRootPath(root);
        QTRY_VERIFY_WITH_TIMEOUT(model.ensurePath(root + QStringLiteral("/a/renamed/c.txt")), 10000);
    }

    void ensurePathWalksUnloadedLevels()
    {
        MemoryFileBackend backend;
        backend.setRoot(QStringLiteral("/ws"));
        put(backend, QStringLiteral("/ws/a/b/c/target.txt"));
        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        model.setRootPath(QStringLiteral("/ws"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);

        const QString target = QStringLiteral("/ws/a/b/c/target.txt");
        const QStringList levels{QStringLiteral("/ws/a"), QStringLiteral("/ws/a/b"), QStringLiteral("/ws/a/b/c")};
        for (const QString &level : levels) {
            // Traced through: the first call returns false and has /ws/a listed, the second
            // /ws/a/b, the third /ws/a/b/c. The call after the loop finds each level loaded and
            // returns true.
            QVERIFY(!model.ensurePath(target));
            QTRY_COMPARE_WITH_TIMEOUT(loaded.count() > 0 ? loaded.last().at(0).toString() : QString(), level, 10000);
        }
        QVERIFY(model.ensurePath(target));
        QVERIFY(model.indexForPath(target).isValid());
        // False also means that the name is not in a folder already listed, so the result alone
        // does not tell "still loading" from "not there".
        QVERIFY(!model.ensurePath(QStringLiteral("/ws/a/b/c/missing.txt")));
    }

    void changesFollowTheBackend()
    {
        MemoryFileBackend backend;
        backend.setRoot(QStringLiteral("/ws"));
        put(backend, QStringLiteral("/ws/dir/one.txt"));
        put(backend, QStringLiteral("/ws/dir/two.txt"));
        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        model.setRootPath(QStringLiteral("/ws"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        // True at once, because the root's listing already holds the row for dir. That does not
        // list dir itself, hence the fetchMore that follows.
        QVERIFY(model.ensurePath(QStringLiteral("/ws/dir")));
        model.fetchMore(model.indexForPath(QStringLiteral("/ws/dir")));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 2, 10000);
        const QModelIndex dir = model.indexForPath(QStringLiteral("/ws/dir"));

        // New file: a row is inserted.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        put(backend, QStringLiteral("/ws/dir/three.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(dir), 3, 10000);
        QVERIFY(inserted.count() >= 1);

        // A size change only: rows stay, one dataChanged.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // This spy stays in place through the rename below, so its count runs on: 0 after the size
        // change, 1 after the rename.
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        const int before = loaded.count();
        put(backend, QStringLiteral("/ws/dir/one.txt"), "longer content");
        // The refresh has to be finished before the counts are read; a check for no removed rows
        // would otherwise pass before anything had happened.
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), before + 1, 10000);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(model.indexForPath(QStringLiteral("/ws/dir/one.txt")).data(WorkspaceTreeModel::SizeRole).toLongLong(),
                 14);

        // A rename replaces the rows.
        QVERIFY(backend.rename(QStringLiteral("/ws/dir/two.txt"), QStringLiteral("/ws/dir/zwei.txt")).ok);
        QTRY_VERIFY_WITH_TIMEOUT(model.indexForPath(QStringLiteral("/ws/dir/zwei.txt")).isValid(), 10000);
        QVERIFY(!model.indexForPath(QStringLiteral("/ws/dir/two.txt")).isValid());
        QCOMPARE(removed.count(), 1);
    }

    void burstGivesOneRefresh()
    {
        MemoryFileBackend backend;
        backend.setRoot(QStringLiteral("/ws"));
        put(backend, QStringLiteral("/ws/dir/seed.txt"));
        put(backend, QStringLiteral("/ws/other/seed.txt"));
        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        model.setRootPath(QStringLiteral("/ws"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        // Both folders are loaded beforehand, because a change below an unloaded folder would
        // refresh an ancestor instead. Together with the root that makes three listings.
        for (const QString &dir : {QStringLiteral("/ws/dir"), QStringLiteral("/ws/other")})
            model.fetchMore(model.indexForPath(dir));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 3, 10000);
        loaded.clear();

        // The writes run without returning to the event loop, so their notices pile up and are
        // expected to end in one listing. It shows 11 rows, the seed and ten new files.
        for (int i = 0; i < 10; ++i)
            put(backend, QStringLiteral("/ws/dir/f%1.txt").arg(i));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        QCOMPARE(loaded.at(0).at(0).toString(), QStringLiteral("/ws/dir"));
        QCOMPARE(model.rowCount(model.indexForPath(QStringLiteral("/ws/dir"))), 11);
        // A later change elsewhere comes as the second refresh: the burst gave no other.
        put(backend, QStringLiteral("/ws/other/late.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 2, 10000);
        QCOMPARE(loaded.at(1).at(0).toString(), QStringLiteral("/ws/other"));
    }

    void changeDuringAListingListsAgain_data()
    {
        QTest::addColumn<bool>("firstListing");
        QTest::newRow("while the folder is listed again") << false;
        QTest::newRow("while the folder is listed the first time") << true;
    }

    // A change that comes while its folder is being listed, the listing
    // read before it: one more listing follows, so the row shows.
    void changeDuringAListingListsAgain()
    {
        QFETCH(bool, firstListing);
        ListingHeldAfterRead backend;
        backend.setRoot(QStringLiteral("/ws"));
        backend.heldPath = QStringLiteral("/ws/dir");
        put(backend.tree(), QStringLiteral("/ws/dir/a.txt"));
        put(backend.tree(), QStringLiteral("/ws/other/seed.txt"));
        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        model.setRootPath(QStringLiteral("/ws"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        // Loading this folder now lets a later change in it produce a directoryLoaded of its own,
        // which the test uses as a marker.
        model.fetchMore(model.indexForPath(QStringLiteral("/ws/other")));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 2, 10000);
        if (!firstListing) {
            model.fetchMore(model.indexForPath(QStringLiteral("/ws/dir")));
            QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 3, 10000);
        }

        // Armed after the setup so that an earlier listing of /ws/dir is not the one held. The
        // next one is either the first listing, through fetchMore, or the refresh caused by
        // writing b.txt.
        backend.armed = true;
        if (firstListing)
            model.fetchMore(model.indexForPath(QStringLiteral("/ws/dir")));
        else
            put(backend.tree(), QStringLiteral("/ws/dir/b.txt"));
        // Polls the semaphore because blocking in acquire would stop the event loop that has yet
        // to start the refresh. The acquire after it takes the permit without waiting.
        QTRY_VERIFY_WITH_TIMEOUT(backend.entered.available() > 0, 10000);
        backend.entered.acquire();
        // Written after the held listing was read; the change in the other
        // folder comes in the same flush and says when that flush is done.
        put(backend.tree(), QStringLiteral("/ws/dir/late.txt"));
        put(backend.tree(), QStringLiteral("/ws/other/late.txt"));
        const int before = loaded.count();
        // Looks just at signals after "before", since /ws/other was already reported once during
        // setup. The count is taken before events run again, so the new signal cannot be skipped.
        const auto otherListed = [&] {
            for (int i = before; i < loaded.count(); ++i) {
                if (loaded.at(i).at(0).toString() == QStringLiteral("/ws/other"))
                    return true;
            }
            return false;
        };
        // The held listing is let go after the late change has been noticed. Released earlier, it
        // could finish first, and the notice would then cause an ordinary refresh instead of
        // testing a change during a listing.
        QTRY_VERIFY_WITH_TIMEOUT(otherListed(), 10000);
        backend.release.release();

        const QModelIndex dir = model.indexForPath(QStringLiteral("/ws/dir"));
        // Compared unsorted, so the row order counts too. The held listing lacks late.txt, so that
        // row can come only from the listing that follows; b.txt was written before the held read
        // and exists in the refresh case alone.
        QStringList expected{QStringLiteral("a.txt"), QStringLiteral("late.txt")};
        if (!firstListing)
            expected.insert(1, QStringLiteral("b.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(childNames(model, dir), expected, 10000);
        QVERIFY(!model.isLoading(dir));
    }

    void changeBelowUnloadedFolderRefreshesLoadedAncestor()
    {
        MemoryFileBackend backend;
        backend.setRoot(QStringLiteral("/ws"));
        put(backend, QStringLiteral("/ws/a/b/file.txt"));
        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        model.setRootPath(QStringLiteral("/ws"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        // Neither a nor a/b has been listed, so the nearest loaded folder above the change is the
        // root, and that is the one refreshed.
        put(backend, QStringLiteral("/ws/a/b/new.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 2, 10000);
        QCOMPARE(loaded.at(1).at(0).toString(), QStringLiteral("/ws"));
    }

    void failedListingKeepsRows()
    {
        FlakyBackend backend;
        backend.setRoot(QStringLiteral("/ws"));
        put(backend.tree(), QStringLiteral("/ws/keep.txt"));
        put(backend.tree(), QStringLiteral("/ws/also.txt"));
        WorkspaceTreeModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        const QModelIndex root = model.setRootPath(QStringLiteral("/ws"));
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(root), 2, 10000);

        // The host stops answering: a change notice comes, the listing fails.
        backend.failList = true;
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // Sends just the notice and changes nothing in the tree; that is enough to start a
        // refresh, which then fails.
        backend.emitEntryChanged(QStringLiteral("/ws/keep.txt"));
        // Proves that a listing really was tried. Without it the check of isLoading could pass
        // before the refresh began.
        QTRY_VERIFY_WITH_TIMEOUT(backend.failedLists > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(root), 10000);
        QCOMPARE(model.rowCount(root), 2);
        QCOMPARE(removed.count(), 0);

        // Once the host is back, the next change refreshes as usual.
        backend.failList = false;
        put(backend.tree(), QStringLiteral("/ws/third.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(root), 3, 10000);
    }

    void firstListingThatFailsShowsNoChildren()
    {
        FlakyBackend backend;
        backend.setRoot(QStringLiteral("/ws"));
        put(backend.tree(), QStringLiteral("/ws/dir/a.txt"));
        backend.failList = true;
        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        const QModelIndex root = model.setRootPath(QStringLiteral("/ws"));
        // A failed first listing still ends the load and is announced, so code waiting for
        // directoryLoaded does not hang.
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        QCOMPARE(model.rowCount(root), 0);
        // The folder counts as loaded and empty. If canFetchMore stayed true, a view could keep
        // asking a host that does not answer.
        QVERIFY(!model.hasChildren(root));
        QVERIFY(!model.canFetchMore(root));
    }

    void staleResultAfterNewRootIsDropped()
    {
        MemoryFileBackend backend;
        backend.setRoot(QStringLiteral("/"));
        put(backend, QStringLiteral("/one/a.txt"));
        put(backend, QStringLiteral("/two/b.txt"));
        WorkspaceTreeModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        // No events run between the two calls, so a result for /one can arrive only after the root
        // has changed. It must add no rows and send no signal: the first one seen is for /two.
        model.setRootPath(QStringLiteral("/one"));
        const QModelIndex root = model.setRootPath(QStringLiteral("/two"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        QCOMPARE(loaded.at(0).at(0).toString(), QStringLiteral("/two"));
        QCOMPARE(childNames(model, root), QStringList{QStringLiteral("b.txt")});
    }

    void hostileNames()
    {
        QTemporaryDir temp;
        QTemporaryDir outside;
        LocalFileBackend backend;
        backend.setRoot(temp.path());
        // The literal is split after \x01 because a hex escape takes as many hex digits as follow,
        // and the c of ctl is one.
        const QStringList names{QStringLiteral("line\nbreak"), QStringLiteral("tab\tand\x01" "ctl"),
                                QStringLiteral("-rf"), QString(200, QLatin1Char('n'))};
        for (const QString &name : names)
            put(backend, temp.path() + QLatin1Char('/') + name);
        // The link points to a folder outside the root. It still gets a row, the one added to
        // names.size() below, and is marked as a symlink.
        QVERIFY(QFile::link(outside.path(), temp.filePath(QStringLiteral("out"))));
        WorkspaceTreeModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        const QModelIndex root = model.setRootPath(temp.path());
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(root), names.size() + 1, 10000);
        for (const QString &name : names)
            QVERIFY2(model.indexForPath(temp.path() + QLatin1Char('/') + name).isValid(), qPrintable(name));
        const QModelIndex link = model.indexForPath(temp.filePath(QStringLiteral("out")));
        QVERIFY(link.data(WorkspaceTreeModel::IsSymlinkRole).toBool());
    }

    void bigFolderLoadsOffTheGuiThread()
    {
        MemoryFileBackend backend;
        backend.setRoot(QStringLiteral("/ws"));
        // Uses QVERIFY directly instead of put, so a failed write ends the test at once.
        for (int i = 0; i < 50000; ++i)
            QVERIFY(backend.write(QStringLiteral("/ws/big/f%1").arg(i), QByteArray(), WriteMode::Truncate).ok);
        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        QSignalSpy loaded(&model, &WorkspaceTreeModel::directoryLoaded);
        model.setRootPath(QStringLiteral("/ws"));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        const QModelIndex big = model.indexForPath(QStringLiteral("/ws/big"));
        model.fetchMore(big);
        // Holds whatever the speed of the listing, because its result is applied through the event
        // loop, which has not run since fetchMore.
        QCOMPARE(model.rowCount(big), 0); // the listing runs elsewhere
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(big), 50000, 20000);
    }

    void caseRuleFollowsTheRoot()
    {
        MemoryFileBackend backend;
        backend.setRoot(QStringLiteral("/ws"));
        put(backend, QStringLiteral("/ws/Readme.md"));
        WorkspaceTreeModel model;
        const std::shared_ptr<IFileBackend> held = unowned(&backend);
        model.setBackend(held);
        const QModelIndex root = model.setRootPath(QStringLiteral("/ws"));
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(root), 1, 10000);
        QVERIFY(model.indexForPath(QStringLiteral("/ws/Readme.md")).isValid());
        // The memory tree tells upper from lower case, so a path differing just in case must not
        // find the row.
        QVERIFY(!model.indexForPath(QStringLiteral("/ws/README.MD")).isValid());
    }
};

// The Q_OBJECT class is defined in a source file and not a header, so its generated moc code has
// to be included here, after the class.
VORLEX_TEST_MAIN(TestWorkspaceTreeModel)
#include "tst_workspacetreemodel.moc"
