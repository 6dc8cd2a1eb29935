/*
 * Runs an index engine over a small real workspace on disk and checks that its contents follow
 * what happens to the files. A test usually builds the tree, calls rebuild(), waits until the
 * folder concerned is watched, changes a file, and then polls the index until the change shows.
 * Some tests report the change through noteFileChanged(), others leave it to the engine's own
 * watches. Every test starts from the fresh folder and rig that init() makes, which cleanup()
 * drops again. Changes are applied asynchronously, so results are polled with the QTRY macros,
 * while plain checks stand where a value must hold already. Hooks and semaphores stop a rebuild or
 * a save midway so that a change can land at that point.
 */
#include "core/app/filebackendpaths.h"
#include "core/index/retrievalengine.h"
#include "tests/index/indextestutil.h"
#include "tests/support/namebytes.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace IndexTest;

namespace {
// Upper limit in milliseconds for a polled condition. The QTRY macros go on as soon as the
// condition holds, so a generous limit costs time only in a run that fails.
constexpr int kWait = 15000;

// A file counts as indexed once it has at least one chunk id, so a path that yields no chunks
// reads the same as one the index does not know.
bool indexed(RetrievalEngine &engine, const QString &path)
{
    return !engine.chunkIdsOf(path).isEmpty();
}

// Joins all chunks of a file so that a test can look for a word without knowing where the file was
// cut. A path without chunks gives an empty string, which makes a contains() check for a word fail
// rather than crash.
QString chunkText(RetrievalEngine &engine, const QString &path)
{
    QStringList parts;
    for (const CodeChunk &chunk : engine.chunksOf(path))
        parts.append(chunk.text);
    return parts.join(QLatin1Char('\n'));
}
} // namespace

// Qt Test calls the private slots as tests. A slot ending in _data fills the rows for the slot of
// the same name, and init() and cleanup() run around every row, so no row sees the files of
// another.
class TestIndexWatch : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void watcherFollowsEdits();
    void oneReportIsDebouncedAndStored();
    void gitReferencesRebuild_data();
    void gitReferencesRebuild();
    void burstRebuilds();
    void checkoutRebuilds();
    void changesDuringRebuildAreApplied_data();
    void changesDuringRebuildAreApplied();
    void linksLeadingOutAreSkipped();
    void folderEventDropsVanishedFiles_data();
    void folderEventDropsVanishedFiles();
    void extraRootPaths();
    void sameNamedExtraRoots();
    void inPlaceWriteIsFound_data();
    void inPlaceWriteIsFound();
    void writerHoldingTheFileOpen();
    void queriesAnswerWhileChangesApply();
    void savesInARowAreEachFound();
    void saveThroughATemporaryFileReadsThatFileAlone_data();
    void saveThroughATemporaryFileReadsThatFileAlone();
    void writeThroughAnotherNameIsFound();
    void writeToANameNotUtf8IsFoundUnderThatName_data();
    void writeToANameNotUtf8IsFoundUnderThatName();
    void entriesOfNamesNotUtf8FollowTheTree_data();
    void entriesOfNamesNotUtf8FollowTheTree();

private:
    // Declared before m_rig, so that the rig is destroyed first should cleanup() not have run, and
    // the folder is removed only after it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Canonical path of the workspace, without a trailing slash. Tests append "/name" to it and
    // compare the result with the paths the engine reports.
    QString m_root;
    std::unique_ptr<Rig> m_rig;
};

void TestIndexWatch::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The temporary folder may be reached through a link, so it is resolved first; otherwise the
    // paths built here could differ from those in watchedPaths(). The workspace is a subfolder,
    // which leaves room beside it for extra roots and for files outside the workspace.
    m_root = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/ws");
    QVERIFY(writeFile(m_root + QStringLiteral("/top.cpp"), "int topLevel();\n"));
    QVERIFY(writeFile(m_root + QStringLiteral("/src/deep.cpp"), "int deepOne();\n"));
    m_rig = std::make_unique<Rig>();
    QVERIFY(m_rig->open(m_root));
}

void TestIndexWatch::cleanup()
{
    // The rig goes before its folder, so that the engine is gone by the time the tree is deleted.
    m_rig.reset();
    m_dir.reset();
}

// Covers files made and removed in a subfolder and at the root, with no report from the test
// except for the rewrite in place.
void TestIndexWatch::watcherFollowsEdits()
{
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    // The watch may come up after rebuild() returns. A file made before that might raise no event,
    // so the test waits for the subfolder's watch before it writes.
    QTRY_VERIFY_WITH_TIMEOUT(engine.watchedPaths().contains(m_root + QStringLiteral("/src")), kWait);
    QVERIFY(engine.watchedPaths().contains(m_root));

    QVERIFY(writeFile(m_root + QStringLiteral("/src/made.cpp"), "int madeInSub();\n"));
    QTRY_VERIFY_WITH_TIMEOUT(indexed(engine, QStringLiteral("src/made.cpp")), kWait);
    QVERIFY(writeFile(m_root + QStringLiteral("/rootmade.cpp"), "int madeAtRoot();\n"));
    // Waiting after each step keeps the steps apart: the file must be taken in by its own event,
    // not along with the next change.
    QTRY_VERIFY_WITH_TIMEOUT(indexed(engine, QStringLiteral("rootmade.cpp")), kWait);

    QVERIFY(writeFile(m_root + QStringLiteral("/src/deep.cpp"), "int deepChanged();\n"));
    // A rewrite in place reports no folder change; the backend's report stands in for the editor's.
    m_rig->workspace.fileBackend()->emitEntryChanged(m_root + QStringLiteral("/src/deep.cpp"));
    QTRY_VERIFY_WITH_TIMEOUT(chunkText(engine, QStringLiteral("src/deep.cpp")).contains(QStringLiteral("deepChanged")),
                             kWait);

    QVERIFY(QFile::remove(m_root + QStringLiteral("/src/made.cpp")));
    QTRY_VERIFY_WITH_TIMEOUT(!indexed(engine, QStringLiteral("src/made.cpp")), kWait);
    QVERIFY(QFile::remove(m_root + QStringLiteral("/rootmade.cpp")));
    QTRY_VERIFY_WITH_TIMEOUT(!indexed(engine, QStringLiteral("rootmade.cpp")), kWait);
    // The removals must take away their own files alone; the untouched file at the root is still
    // there.
    QVERIFY(indexed(engine, QStringLiteral("top.cpp")));
}

// Follows one report from the pending list through the batch into the stored index, then does the
// same for a path that must not end up in the index.
void TestIndexWatch::oneReportIsDebouncedAndStored()
{
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    // The file's text is not changed in this test. Different ids later can therefore come only
    // from the report having caused the file to be cut and numbered again.
    const QList<int> before = engine.chunkIdsOf(QStringLiteral("top.cpp"));
    QSignalSpy applied(&engine, &RetrievalEngine::changesApplied);
    engine.noteFileChanged(m_root + QStringLiteral("/top.cpp"));
    // Checked before the event loop runs again, so the report is still waiting for its quiet time.
    QCOMPARE(engine.pendingChangeCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(engine.grepOverlayPaths(), QSet<QString>{QStringLiteral("top.cpp")}, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, kWait);
    // The signal's first argument is the size of the batch: one reported file, so 1.
    QCOMPARE(applied.first().first().toInt(), 1);
    QVERIFY(engine.chunkIdsOf(QStringLiteral("top.cpp")) != before);
    // The file stays in the overlay after its change was applied, not just while it was pending.
    QTRY_COMPARE_WITH_TIMEOUT(engine.grepOverlayPaths(), QSet<QString>{QStringLiteral("top.cpp")}, kWait);
    // Stored: a restart finds the new ids.
    const QList<int> after = engine.chunkIdsOf(QStringLiteral("top.cpp"));
    m_rig->restart();
    m_rig->engine->rebuild();
    // Equal ids show that the restarted engine took over the stored chunks. Had it cut the file
    // anew, the ids would differ as they did above.
    QCOMPARE(m_rig->engine->chunkIdsOf(QStringLiteral("top.cpp")), after);

    // The repository's index file is collected like any file and ends in a removal.
    QSignalSpy applied2(m_rig->engine.get(), &RetrievalEngine::changesApplied);
    m_rig->engine->noteFileChanged(m_root + QStringLiteral("/.git/index"));
    QCOMPARE(m_rig->engine->pendingChangeCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(applied2.size(), 1, kWait);
    // Still only the two files from init(): the report was counted as pending and applied, yet it
    // added no entry under .git.
    QCOMPARE(m_rig->engine->indexedFileCount(), 2);
}

// Paths whose report means that the checked out commit may have moved. The test writes none of
// these files; the path in the report is what it relies on.
void TestIndexWatch::gitReferencesRebuild_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("HEAD") << ".git/HEAD";
    QTest::newRow("branch file") << ".git/refs/heads/main";
    QTest::newRow("packed-refs") << ".git/packed-refs";
    QTest::newRow("worktree HEAD") << ".git/worktrees/wt/HEAD";
}

void TestIndexWatch::gitReferencesRebuild()
{
    QFETCH(QString, path);
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    // Connected after the first rebuild, so that a signal emitted during that call is not counted
    // as the answer to the report.
    QSignalSpy ready(&engine, &RetrievalEngine::indexReady);
    engine.noteFileChanged(m_root + QLatin1Char('/') + path);
    // Unlike .git/index, which becomes a pending change, a reference file goes straight to a
    // rebuild and leaves the pending list empty.
    QCOMPARE(engine.pendingChangeCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, kWait);
}

// With enough changes pending, the engine rebuilds once instead of applying them one by one.
void TestIndexWatch::burstRebuilds()
{
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    QSignalSpy ready(&engine, &RetrievalEngine::indexReady);
    QSignalSpy applied(&engine, &RetrievalEngine::changesApplied);
    // 24 is one more than the 23 pending changes that still count as no burst in
    // changesDuringRebuildAreApplied().
    for (int i = 0; i < 24; ++i) {
        const QString file = m_root + QStringLiteral("/burst/b%1.cpp").arg(i);
        QVERIFY(writeFile(file, QStringLiteral("int burst%1();\n").arg(i).toUtf8()));
        engine.noteFileChanged(file);
    }
    // The loop never returns to the event loop, so the count is exact: no watch report has been
    // added and no timer has fired yet.
    QCOMPARE(engine.pendingChangeCount(), 24);
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, kWait);
    // The rebuild replaces the batch. A changesApplied signal here would mean that the same files
    // were worked through twice.
    QCOMPARE(applied.size(), 0);
    QCOMPARE(engine.pendingChangeCount(), 0);
    // The 2 files from init() and the 24 of the burst.
    QCOMPARE(engine.indexedFileCount(), 26);
}

// A branch switch made by git itself, with no report from the test, must bring the index to the
// other commit.
void TestIndexWatch::checkoutRebuilds()
{
    // The result is compared with headKey() further down, so it is the id of the first commit. An
    // empty string means that the setup failed.
    const QString first = initRepo(m_root, QStringLiteral("top.cpp"), "int topLevel();\n");
    QVERIFY(!first.isEmpty());
    QVERIFY(gitOk(m_root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("feature")}));
    QVERIFY(writeFile(m_root + QStringLiteral("/feature.cpp"), "int featureOnly();\n"));
    QVERIFY(gitOk(m_root, {QStringLiteral("add"), QStringLiteral("-A")}));
    QVERIFY(gitOk(m_root, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("feature")}));
    const QString feature = git(m_root, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});

    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    // The engine keys its index by the commit at HEAD, here the one just made on the feature
    // branch.
    QCOMPARE(engine.headKey(), feature);
    const QString head = m_root + QStringLiteral("/.git/HEAD");
    // The checkout rewrites .git/HEAD. Without its watch in place the switch could pass unnoticed,
    // and the waits below would run out.
    QTRY_VERIFY_WITH_TIMEOUT(engine.watchedPaths().contains(head), kWait);
    QVERIFY(gitOk(m_root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")}));
    QTRY_COMPARE_WITH_TIMEOUT(engine.headKey(), first, kWait);
    // feature.cpp exists on the feature branch alone, so git removes it from the tree and the
    // index has to let it go as well.
    QTRY_VERIFY_WITH_TIMEOUT(!indexed(engine, QStringLiteral("feature.cpp")), kWait);
    // The save follows the swap, off the lock.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_root + QStringLiteral("/.git/vorlex/crepe/") + first), kWait);
    // Each of the two commits has its own stored index, named by its id; storing the one for main
    // leaves the other in place.
    QVERIFY(QFileInfo::exists(m_root + QStringLiteral("/.git/vorlex/crepe/") + feature));
}

void TestIndexWatch::changesDuringRebuildAreApplied_data()
{
    // The counts stay below the burst limit, so that the changes are applied as a batch and do not
    // set off another rebuild.
    QTest::addColumn<int>("count");
    QTest::newRow("five") << 5;
    QTest::newRow("ten") << 10;
    // With the root folder's own report, 23 pending: the most that is not a burst.
    QTest::newRow("twenty-two") << 22;
}

// Holds a rebuild at its hook, reports files meanwhile, and checks that none of the reports is
// lost when the rebuild ends.
void TestIndexWatch::changesDuringRebuildAreApplied()
{
    QFETCH(int, count);
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    // Two signals between the threads: `entered` tells the test that the rebuild has reached the
    // hook, `release` keeps it there until the test lets it go.
    QSemaphore entered;
    QSemaphore release;
    engine.setRebuildHook([&] {
        entered.release();
        release.acquire();
    });
    // Lets the rebuild go however the test ends.
    const auto unblock = qScopeGuard([&] {
        // The hook is cleared before the permit is given, so that a later rebuild does not stop at
        // it. On the normal path a second permit is given here, which nobody needs to take.
        engine.setRebuildHook({});
        release.release();
    });
    // scheduleRebuild() is used because the hook blocks: rebuild() called directly from here would
    // keep this thread from ever reaching the release.
    engine.scheduleRebuild();
    QTRY_VERIFY_WITH_TIMEOUT(entered.available() > 0, kWait);
    // The GUI thread takes every report while the rebuild runs: were it to wait, this would hang.
    for (int i = 0; i < count; ++i) {
        const QString file = m_root + QStringLiteral("/late/l%1.cpp").arg(i);
        QVERIFY(writeFile(file, QStringLiteral("int lateChange%1();\n").arg(i).toUtf8()));
        engine.noteFileChanged(file);
    }
    // At least, not exactly: the watch on the root may add a report of its own for the new folder.
    QVERIFY(engine.pendingChangeCount() >= count);
    // The index before the rebuild still answers; the pending files are read by a content search.
    QTRY_COMPARE_WITH_TIMEOUT(engine.grepOverlayPaths().size(), count, kWait);
    // Debounce firings while the rebuild runs postpone themselves.
    QTest::qWait(400);
    // After 400 ms the list is still full and the rebuild still runs, so the changes were neither
    // dropped nor applied to an index about to be replaced.
    QVERIFY(engine.pendingChangeCount() >= count);
    QVERIFY(engine.rebuildRunning());
    // Connected while the rebuild is still held, so the batch that follows cannot be missed.
    QSignalSpy applied(&engine, &RetrievalEngine::changesApplied);
    engine.setRebuildHook({});
    release.release();
    // All postponed changes arrive in a single batch once the rebuild is done.
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(engine.indexedFileCount(), 2 + count, kWait);
    for (int i = 0; i < count; ++i)
        QVERIFY(indexed(engine, QStringLiteral("late/l%1.cpp").arg(i)));
}

// Symbolic links from the workspace to a file and to a folder elsewhere must not bring outside
// text into the index, whichever path is reported.
void TestIndexWatch::linksLeadingOutAreSkipped()
{
    // A temporary folder of its own, so the targets lie under no root of the workspace.
    QTemporaryDir outside;
    QVERIFY(writeFile(outside.filePath(QStringLiteral("secret.cpp")), "int outsideSecret();\n"));
    QVERIFY(writeFile(outside.filePath(QStringLiteral("dir/inner.cpp")), "int outsideInner();\n"));
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    QSignalSpy applied(&engine, &RetrievalEngine::changesApplied);
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("secret.cpp")), m_root + QStringLiteral("/src/link.cpp")));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("dir")), m_root + QStringLiteral("/linkdir")));
    // Four ways to come upon the links: the linked file itself, the folder that holds it, the
    // linked folder, and a file reached through that folder.
    engine.noteFileChanged(m_root + QStringLiteral("/src/link.cpp"));
    engine.noteFileChanged(m_root + QStringLiteral("/src"));
    engine.noteFileChanged(m_root + QStringLiteral("/linkdir"));
    engine.noteFileChanged(m_root + QStringLiteral("/linkdir/inner.cpp"));
    // The watches may add batches of their own, so at least one is asked for and not exactly one.
    QTRY_VERIFY_WITH_TIMEOUT(applied.size() >= 1, kWait);
    QVERIFY(!indexed(engine, QStringLiteral("src/link.cpp")));
    QVERIFY(!indexed(engine, QStringLiteral("linkdir/inner.cpp")));
    // Looks for the text as well as the path, since the content could have been stored under a
    // name the checks above do not ask for.
    QVERIFY(engine.hybridSearch(QStringLiteral("outsideSecret"), 5, {}).isEmpty());
    QVERIFY(engine.hybridSearch(QStringLiteral("outsideInner"), 5, {}).isEmpty());
    // Reporting the folder of the link must not cost that folder its ordinary file.
    QVERIFY(indexed(engine, QStringLiteral("src/deep.cpp")));
}

void TestIndexWatch::folderEventDropsVanishedFiles_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("gone");
    QTest::addColumn<QString>("kept");
    // The folder that is reported, a file in it that is deleted, and a file in the other place
    // that must stay. An empty folder name stands for the root, where a slash would be one too
    // many.
    QTest::newRow("subfolder") << "src" << "src/deep.cpp" << "top.cpp";
    QTest::newRow("workspace root") << "" << "top.cpp" << "src/deep.cpp";
}

// Only the folder is reported, neither the deleted nor the new file by name, so the engine has to
// find both by comparing the folder with what the index holds.
void TestIndexWatch::folderEventDropsVanishedFiles()
{
    QFETCH(QString, folder);
    QFETCH(QString, gone);
    QFETCH(QString, kept);
    RetrievalEngine &engine = *m_rig->engine;
    // Written before the rebuild so that it is indexed already. For the "src" row it lies one
    // level below the reported folder, which is where a too broad removal would show.
    QVERIFY(writeFile(m_root + QStringLiteral("/src/more/nested.cpp"), "int nestedStays();\n"));
    engine.rebuild();
    QVERIFY(indexed(engine, gone));
    QSignalSpy applied(&engine, &RetrievalEngine::changesApplied);
    QVERIFY(QFile::remove(m_root + QLatin1Char('/') + gone));
    QVERIFY(writeFile(m_root + QLatin1Char('/') + (folder.isEmpty() ? QString() : folder + QLatin1Char('/'))
                          + QStringLiteral("fresh.cpp"),
                      "int freshFile();\n"));
    engine.noteFileChanged(folder.isEmpty() ? m_root : m_root + QLatin1Char('/') + folder);
    // Deletion, new file and report happen without a return to the event loop in between, so they
    // are expected in one batch.
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, kWait);
    QVERIFY(!indexed(engine, gone));
    QVERIFY(indexed(engine, kept));
    QVERIFY(indexed(engine, folder.isEmpty() ? QStringLiteral("fresh.cpp") : folder + QStringLiteral("/fresh.cpp")));
    // Sub-folders are not entered, nor emptied.
    QVERIFY(indexed(engine, QStringLiteral("src/more/nested.cpp")));
}

// A folder outside the workspace that was added as an extra root is indexed and followed like the
// workspace, under keys with their own prefix.
void TestIndexWatch::extraRootPaths()
{
    const QString extra = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/lib");
    QVERIFY(writeFile(extra + QStringLiteral("/util.cpp"), "int utilOne();\n"));
    QVERIFY(m_rig->workspace.addExtraFolder(extra));
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    // The key is "@extra/", the folder's name and the path below it: lib and util.cpp give
    // "@extra/lib/util.cpp".
    QVERIFY(indexed(engine, QStringLiteral("@extra/lib/util.cpp")));
    QSignalSpy applied(&engine, &RetrievalEngine::changesApplied);
    QVERIFY(writeFile(extra + QStringLiteral("/util.cpp"), "int utilTwo();\n"));
    engine.noteFileChanged(extra + QStringLiteral("/util.cpp"));
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, kWait);
    QVERIFY(chunkText(engine, QStringLiteral("@extra/lib/util.cpp")).contains(QStringLiteral("utilTwo")));
    // Outside every root: ignored at once. The overlay answers empty while
    // the index's lock is taken for a write, so wait for it.
    engine.noteFileChanged(QDir(m_dir->path()).canonicalPath() + QStringLiteral("/../elsewhere.cpp"));
    // The earlier change is still listed, so the foreign path has not disturbed it.
    QTRY_VERIFY_WITH_TIMEOUT(engine.grepOverlayPaths().contains(QStringLiteral("@extra/lib/util.cpp")), kWait);
}

// Two extra roots share both the folder name and the file name, so "@extra/lib/util.cpp" alone
// could not tell them apart. The test checks that keys stay distinct, lead back to the right file,
// and survive a restart.
void TestIndexWatch::sameNamedExtraRoots()
{
    const QString base = QDir(m_dir->path()).canonicalPath();
    const QString first = base + QStringLiteral("/A/lib");
    const QString second = base + QStringLiteral("/B/lib");
    QVERIFY(writeFile(first + QStringLiteral("/util.cpp"), "int fromFirstLib();\n"));
    QVERIFY(writeFile(second + QStringLiteral("/util.cpp"), "int fromSecondLib();\n"));
    QVERIFY(m_rig->workspace.addExtraFolder(first));
    QVERIFY(m_rig->workspace.addExtraFolder(second));
    // Gives the path of the first hit whose snippet holds the word, since a hybrid search may also
    // return hits that do not contain it. With no such hit the path is empty and the comparison
    // that follows fails.
    const auto reportedAt = [](RetrievalEngine &engine, const QString &query) {
        const QList<CodebaseHit> hits = engine.hybridSearch(query, 5, {});
        for (const CodebaseHit &hit : hits) {
            if (hit.snippet.contains(query))
                return hit.path;
        }
        return QString();
    };
    // Each hit is named as the workspace names the root's file, and that name
    // leads back to it.
    const auto checkBoth = [&](RetrievalEngine &engine) {
        // Goes full circle for each root: search for its word, compare the path with the engine's
        // key for the file, resolve that path, and arrive at the same absolute file and the same
        // shown name.
        for (const auto &[query, root] : {std::pair{QStringLiteral("fromFirstLib"), first},
                                          std::pair{QStringLiteral("fromSecondLib"), second}}) {
            const QString shown = reportedAt(engine, query);
            QCOMPARE(shown, RetrievalEngine::indexPathOf(root + QStringLiteral("/util.cpp"), m_root,
                                                         m_rig->workspace.allRoots()));
            const PathResolveResult resolved = m_rig->workspace.resolvePath(shown, PathAccess::Read);
            QVERIFY(resolved.ok);
            QCOMPARE(resolved.absolutePath, root + QStringLiteral("/util.cpp"));
            QCOMPARE(resolved.relativePath, shown);
        }
    };
    m_rig->engine->rebuild();
    checkBoth(*m_rig->engine);
    // A failing QCOMPARE inside the lambda returns from the lambda only, so the failure has to be
    // looked up here to stop the test.
    if (QTest::currentTestFailed())
        return;

    // A change in one root lands under that root's own key.
    QSignalSpy applied(m_rig->engine.get(), &RetrievalEngine::changesApplied);
    // The first line is kept, so that checkBoth() can still find the second root by its old word
    // after the edit.
    QVERIFY(writeFile(second + QStringLiteral("/util.cpp"), "int fromSecondLib();\nint secondEdited();\n"));
    m_rig->engine->noteFileChanged(second + QStringLiteral("/util.cpp"));
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, kWait);
    checkBoth(*m_rig->engine);
    QCOMPARE(reportedAt(*m_rig->engine, QStringLiteral("secondEdited")),
             RetrievalEngine::indexPathOf(second + QStringLiteral("/util.cpp"), m_root, m_rig->workspace.allRoots()));

    // The keys stay the same across a relaunch: the stored chunks are taken over.
    const QStringList before = [&] {
        // The keys are computed before the restart, so the comparison after it uses the names from
        // before and not freshly derived ones.
        QStringList keys;
        for (const QString &root : {first, second})
            keys.append(RetrievalEngine::indexPathOf(root + QStringLiteral("/util.cpp"), m_root,
                                                     m_rig->workspace.allRoots()));
        return keys;
    }();
    // If both files shared a key, the id comparison below could succeed with the chunks of the
    // wrong file.
    QVERIFY(before.at(0) != before.at(1));
    const QList<int> ids = m_rig->engine->chunkIdsOf(before.at(1));
    QVERIFY(!ids.isEmpty());
    m_rig->restart();
    m_rig->engine->rebuild();
    QCOMPARE(m_rig->engine->chunkIdsOf(before.at(1)), ids);
    checkBoth(*m_rig->engine);
}

void TestIndexWatch::inPlaceWriteIsFound_data()
{
    // An empty command selects the rewrite through QFile. `oldStays` tells whether the first line
    // outlives the write, and `duringWalk` whether the write is made from the rebuild hook.
    QTest::addColumn<QString>("shell");
    QTest::addColumn<bool>("oldStays");
    QTest::addColumn<bool>("duringWalk");
    QTest::newRow("append with >>") << "printf 'int wombatZephyr();\\n' >> src/edit.cpp" << true << false;
    // The file grows from 20 to 30 bytes here, so this row differs in size, while the next one
    // replaces 20 bytes with 20.
    QTest::newRow("truncate and write with >")
        << "printf 'int wombatZephyr(); // longer\\n' > src/edit.cpp" << false << false;
    // Same size, new mtime: only the content tells the change.
    QTest::newRow("rewrite in place keeping the size") << QString() << false << false;
    // Read by the walk, written before its folder is watched: no event ever tells.
    QTest::newRow("append with >> before the folder is watched")
        << "printf 'int wombatZephyr();\\n' >> src/edit.cpp" << true << true;
}

// Writes into the existing file raise no change of the folder's entries, so the engine has to
// notice them in another way. The test asks through both kinds of query and also checks that the
// replaced text goes away.
void TestIndexWatch::inPlaceWriteIsFound()
{
    QFETCH(QString, shell);
    QFETCH(bool, oldStays);
    QFETCH(bool, duringWalk);
    const QString path = m_root + QStringLiteral("/src/edit.cpp");
    const QByteArray before = "int kumquatAlpha();\n";
    QVERIFY(writeFile(path, before));
    RetrievalEngine &engine = *m_rig->engine;
    // Runs in the workspace root because the commands name src/edit.cpp relatively. It is true
    // only if the shell ended normally with exit code 0.
    const auto runShell = [&] {
        QProcess sh;
        sh.setWorkingDirectory(m_root);
        sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), shell});
        return sh.waitForFinished(kWait) && sh.exitStatus() == QProcess::NormalExit && sh.exitCode() == 0;
    };
    bool hookRan = false;
    if (duringWalk)
        engine.setRebuildHook([&] { hookRan = runShell(); });
    engine.rebuild();
    // Cleared at once, so that a later rebuild does not append the line a second time.
    engine.setRebuildHook({});
    // The hook must have run in the row that asks for it and in no other; otherwise the row would
    // test nothing.
    QCOMPARE(hookRan, duringWalk);
    QVERIFY(indexed(engine, QStringLiteral("src/edit.cpp")));
    // In the other rows the write comes next and must fall under the watch. In the hook's row the
    // file has been changed by now and the index has to catch up by itself.
    QTRY_VERIFY_WITH_TIMEOUT(engine.watchedPaths().contains(m_root + QStringLiteral("/src")), kWait);

    if (!duringWalk) {
        if (shell.isEmpty()) {
            QFile file(path);
            // ReadWrite keeps the content and the inode. WriteOnly alone would make QFile truncate
            // first, and the file would pass through size 0.
            QVERIFY(file.open(QIODevice::ReadWrite));
            const QByteArray after = "int wombatZephyr();\n";
            QCOMPARE(after.size(), before.size());
            QCOMPARE(file.write(after), after.size());
            file.close();
            // Confirms the premise of the row: after the write the size gives no hint of the
            // change.
            QCOMPARE(QFileInfo(path).size(), before.size());
        } else {
            QVERIFY(runShell());
        }
    }

    // A content search in index mode never rules the file out, even before the
    // change is applied (told by the size here: an mtime may repeat within a tick).
    const std::optional<RetrievalEngine::GrepNarrowing> narrowing =
        engine.grepNarrowing(QStringLiteral("wombatZephyr"), false);
    if (narrowing && QFileInfo(path).size() != before.size()) {
        // Either the file is among those to be read whatever the index says, or the index does not
        // claim to cover it. In both cases the search still gets to the new text.
        QVERIFY(narrowing->readable.contains(QStringLiteral("src/edit.cpp"))
                || !narrowing->indexed->contains(QStringLiteral("src/edit.cpp")));
    }
    // Both kinds of index query: the n-gram candidates a content search reads, and hybrid search.
    const auto grepFinds = [&](const QString &text) {
        // No answer from the index counts as not found, so the polls below keep trying until there
        // is a real answer.
        const std::optional<QSet<QString>> candidates = engine.grepCandidates(text, false);
        return candidates && candidates->contains(QStringLiteral("src/edit.cpp"));
    };
    const auto hybridFinds = [&](const QString &text) {
        const QList<CodebaseHit> hits = engine.hybridSearch(text, 5, {});
        return std::any_of(hits.cbegin(), hits.cend(), [&](const CodebaseHit &hit) {
            return hit.path == QStringLiteral("src/edit.cpp") && hit.snippet.contains(text);
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(grepFinds(QStringLiteral("wombatZephyr")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(hybridFinds(QStringLiteral("wombatZephyr")), 10000);
    // For the append rows the old word must still be found; for the others the poll waits until it
    // has left the index.
    QTRY_COMPARE_WITH_TIMEOUT(grepFinds(QStringLiteral("kumquatAlpha")), oldStays, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(hybridFinds(QStringLiteral("kumquatAlpha")), oldStays, 10000);
}

// A program that keeps its log open and writes a line every tenth of a
// second: never a close, and writes closer together than the quiet time.
// The index itself, with no query looking at the file, holds the newest lines.
void TestIndexWatch::writerHoldingTheFileOpen()
{
    const QString path = m_root + QStringLiteral("/src/log");
    QVERIFY(writeFile(path, "log start\n"));
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    QVERIFY(indexed(engine, QStringLiteral("src/log")));
    QTRY_VERIFY_WITH_TIMEOUT(engine.watchedPaths().contains(m_root + QStringLiteral("/src")), kWait);

    QProcess writer;
    writer.setWorkingDirectory(m_root);
    // The redirection belongs to the whole loop, so the shell opens the log once and keeps it open
    // for as long as it runs.
    writer.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("i=0; while :; do i=$((i+1)); echo line $i; sleep 0.1; done >> src/log")});
    QVERIFY(writer.waitForStarted(kWait));
    // Stops the writer however the test ends, and waits for it, so that the shell is gone before
    // cleanup() removes the folder.
    const auto stop = qScopeGuard([&] {
        writer.kill();
        (void)writer.waitForFinished(kWait);
    });
    const auto newest = [&] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        const QList<QByteArray> lines = file.readAll().split('\n');
        // The last element follows the last newline: empty or a line half written.
        return lines.size() > 2 ? QString::fromLatin1(lines.at(lines.size() - 2)) : QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(newest().startsWith(QLatin1String("line ")), kWait);
    // The line has to be in both parts of the index: the n-gram candidates and the text of the
    // chunks.
    const auto holds = [&](const QString &line) {
        const std::optional<QSet<QString>> candidates = engine.grepCandidates(line, false);
        return candidates && candidates->contains(QStringLiteral("src/log"))
            && chunkText(engine, QStringLiteral("src/log")).contains(line);
    };
    // The file only grows: once the index holds this line, it keeps it.
    const QString line = newest();
    QTRY_VERIFY_WITH_TIMEOUT(holds(line), kWait);
    // If the writer had ended, the log would have been closed and the test would have shown the
    // easy case.
    QVERIFY(writer.state() == QProcess::Running);
}

// Queries on another thread while large files change: a word of an unchanged
// file is found by every one, and each batch's new words within the deadline.
void TestIndexWatch::queriesAnswerWhileChangesApply()
{
    RetrievalEngine &engine = *m_rig->engine;
    // Long lines of many words: slow to read and cut, in few chunks, so queries stay quick.
    QByteArray filler;
    // Words are numbered and a line ends after every 200 of them: i = 199 is followed by a
    // newline, the others up to there by a space. The loop stops once there are 150000 bytes.
    for (int i = 0; filler.size() < 150000; ++i)
        filler += "fillerWord" + QByteArray::number(i) + (i % 200 == 199 ? "\n" : " ");
    filler += '\n';
    constexpr int kFiles = 12;
    const auto bigFile = [&](int i) { return m_root + QStringLiteral("/big/f%1.txt").arg(i); };
    for (int i = 0; i < kFiles; ++i)
        QVERIFY(writeFile(bigFile(i), filler + "int bigMark" + QByteArray::number(i) + ";\n"));
    engine.rebuild();
    // The word must be found before the changes start, so that an empty answer later can only be
    // due to them.
    QVERIFY(!engine.hybridSearch(QStringLiteral("topLevel"), 5, {}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(engine.watchedPaths().contains(m_root + QStringLiteral("/big")), kWait);

    // Shared by this thread and the asking one, hence atomic. The counters tell how many queries
    // ran and how many of them came back empty.
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::atomic<int> empty{0};
    std::unique_ptr<QThread> asker(QThread::create([&] {
        while (!stop.load()) {
            ++asked;
            if (engine.hybridSearch(QStringLiteral("topLevel"), 5, {}).isEmpty())
                ++empty;
        }
    }));
    asker->start();
    // Declared after the thread and the atomics, so it runs before they are destroyed: the thread
    // has ended by then, also when a check returns early.
    const auto stopAsking = qScopeGuard([&] {
        stop.store(true);
        asker->wait();
    });
    // Each round rewrites all twelve files with a new word in front, for instance roundToken1File0
    // to roundToken1File11, so text from an earlier round cannot satisfy the search.
    for (int round = 1; round <= 3; ++round) {
        const QByteArray token = "roundToken" + QByteArray::number(round);
        for (int i = 0; i < kFiles; ++i)
            QVERIFY(writeFile(bigFile(i), "int " + token + "File" + QByteArray::number(i) + ";\n" + filler));
        // The word of the file written last, which stands for the batch: it is the one with the
        // least time to be taken in.
        const QString last = QString::fromLatin1(token + "File" + QByteArray::number(kFiles - 1));
        const auto found = [&] {
            const QList<CodebaseHit> hits = engine.hybridSearch(last, 5, {});
            return std::any_of(hits.cbegin(), hits.cend(), [&](const CodebaseHit &hit) { return hit.snippet.contains(last); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(found(), 10000);
    }
    stop.store(true);
    // The counters are read only after the thread has ended. The guard repeats both calls later,
    // which does no harm.
    asker->wait();
    // Without a single query the count of empty answers would be 0 as well and prove nothing.
    QVERIFY(asked.load() > 0);
    QCOMPARE(empty.load(), 0);
}

// An editor saving again and again, the first save made at once after the
// walk, far down a tree of many folders, and the index's own store of the
// first change held up until the last save is found: each save's new word is
// found by content search within the deadline, and the file's old words leave.
void TestIndexWatch::savesInARowAreEachFound()
{
    RetrievalEngine &engine = *m_rig->engine;
    // Gives many/d000 to many/d299: 300 folders the engine has to deal with besides the one that
    // matters.
    for (int i = 0; i < 300; ++i)
        QVERIFY(writeFile(m_root + QStringLiteral("/many/d%1/f.cpp").arg(i, 3, 10, QLatin1Char('0')), "int filler();\n"));
    const QString path = m_root + QStringLiteral("/zz/last/saved.cpp");
    QVERIFY(writeFile(path, "int savedRound00();\n"));
    const QString rel = QStringLiteral("zz/last/saved.cpp");
    engine.rebuild();
    QVERIFY(indexed(engine, rel));

    // Shared with the hook: a save may still be in it when the test ends.
    struct Gate {
        QSemaphore open;
        // Set by the first save that reaches the hook; read at the end to show that a save was
        // really held up.
        std::atomic<bool> held{false};
    };
    const auto gate = std::make_shared<Gate>();
    engine.setSaveHook([gate] {
        // exchange() returns the former value, so the first save finds false and waits, while
        // later ones find true and pass through.
        if (!gate->held.exchange(true))
            gate->open.acquire();
    });
    // Lets the waiting save go on every way out; otherwise it would stay blocked while cleanup()
    // takes the engine down.
    const auto release = qScopeGuard([&] {
        engine.setSaveHook({});
        gate->open.release();
    });
    const auto grepFinds = [&](const QString &text) {
        const std::optional<QSet<QString>> candidates = engine.grepCandidates(text, false);
        return candidates && candidates->contains(rel);
    };
    QString previous = QStringLiteral("savedRound00");
    for (int round = 1; round <= 5; ++round) {
        // The same size each time: only the content tells the saves apart.
        const QString token = QStringLiteral("savedRound%1").arg(round, 2, 10, QLatin1Char('0'));
        QVERIFY(writeFile(path, QStringLiteral("int %1();\n").arg(token).toUtf8()));
        QTRY_VERIFY_WITH_TIMEOUT(grepFinds(token), 10000);
        // Waiting for the old word to leave as well makes sure that the file's entry was replaced
        // and not added to, before the next save is made.
        QTRY_VERIFY_WITH_TIMEOUT(!grepFinds(previous), 10000);
        previous = token;
    }
    // If the hook had never been reached, the rounds would have passed without the held store that
    // the test is about.
    QVERIFY(gate->held.load());
}

void TestIndexWatch::saveThroughATemporaryFileReadsThatFileAlone_data()
{
    // `copiedOver` matters only together with `sameSizeAndTime`: the plain save through QSaveFile
    // does not look at it.
    QTest::addColumn<bool>("sameSizeAndTime");
    QTest::addColumn<bool>("copiedOver");
    QTest::newRow("an editor's save") << false << false;
    // A copy that keeps the time (cp -p, rsync -t) renamed over a file of its size.
    QTest::newRow("renamed in with the old size and time") << true << false;
    // The same copy written into the file itself: its inode stays.
    QTest::newRow("copied over with the old size and time") << true << true;
}

// A save through a temporary file tells only the folder: the saved file is
// read again and found, the folder's other files are not read again.
void TestIndexWatch::saveThroughATemporaryFileReadsThatFileAlone()
{
    QFETCH(bool, sameSizeAndTime);
    QFETCH(bool, copiedOver);
    RetrievalEngine &engine = *m_rig->engine;
    // With 200 other files in the folder, reading them all again would far exceed the limit of 2
    // reads checked at the end.
    constexpr int kSiblings = 200;
    for (int i = 0; i < kSiblings; ++i)
        QVERIFY(writeFile(m_root + QStringLiteral("/crowd/f%1.cpp").arg(i, 3, 10, QLatin1Char('0')),
                          "int crowdFiller" + QByteArray::number(i) + "();\n"));
    const QString path = m_root + QStringLiteral("/crowd/saved.cpp");
    const QByteArray before = "int oldSavedWord();\n";
    QVERIFY(writeFile(path, before));
    const QString rel = QStringLiteral("crowd/saved.cpp");
    engine.rebuild();
    QVERIFY(indexed(engine, rel));
    QTRY_VERIFY_WITH_TIMEOUT(engine.watchedPaths().contains(m_root + QStringLiteral("/crowd")), kWait);
    // Counting starts only when the watches are up and vouched for, so that reads belonging to the
    // start are not charged to the save.
    QTRY_VERIFY_WITH_TIMEOUT(engine.trustedWatchEpoch().has_value(), kWait);

    const QByteArray after = "int newSavedWord();\n";
    // Both texts are 20 bytes long, which is what the rows with the old size rely on.
    QCOMPARE(after.size(), before.size());
    const int readsBefore = engine.filesReadForIndex();
    if (sameSizeAndTime) {
        // In the same folder, so that the rename stays within one file system, and with a leading
        // dot like the hidden temporary files of editors.
        const QString aside = m_root + QStringLiteral("/crowd/.saved.cpp.part");
        QVERIFY(writeFile(aside, after));
        QFile file(aside);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Gives the copy the time of the file it will replace, so that neither size nor
        // modification time shows the difference.
        QVERIFY(file.setFileTime(QFileInfo(path).fileTime(QFileDevice::FileModificationTime),
                                 QFileDevice::FileModificationTime));
        file.close();
        QCOMPARE(QFileInfo(aside).lastModified(), QFileInfo(path).lastModified());
        if (copiedOver) {
            // Gives 0 if stat() fails. Comparing the inode before and after shows that cp wrote
            // into the existing file and did not put another in its place.
            const auto inodeOf = [](const QString &name) {
                struct stat st {};
                return ::stat(QFile::encodeName(name).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
            };
            const quint64 inode = inodeOf(path);
            QProcess cp;
            cp.start(QStringLiteral("cp"), {QStringLiteral("-p"), aside, path});
            QVERIFY(cp.waitForFinished(30000) && cp.exitCode() == 0);
            QCOMPARE(inodeOf(path), inode);
            QCOMPARE(QFileInfo(path).size(), qint64(after.size()));
            QVERIFY(QFile::remove(aside));
        } else {
            // rename(2) replaces an existing target in one step, whereas QFile::rename() refuses
            // to if the target exists.
            QVERIFY(::rename(QFile::encodeName(aside).constData(), QFile::encodeName(path).constData()) == 0);
        }
    } else {
        // QSaveFile writes to a temporary file beside the target and puts it in place on commit(),
        // much as an editor does.
        QSaveFile save(path);
        QVERIFY(save.open(QIODevice::WriteOnly));
        QCOMPARE(save.write(after), after.size());
        QVERIFY(save.commit());
    }
    const auto grepFinds = [&](const QString &text) {
        const std::optional<QSet<QString>> candidates = engine.grepCandidates(text, false);
        return candidates && candidates->contains(rel);
    };
    QTRY_VERIFY_WITH_TIMEOUT(grepFinds(QStringLiteral("newSavedWord")), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!grepFinds(QStringLiteral("oldSavedWord")), kWait);
    // Changes still pending could cause further reads, so the count is taken only when none are
    // left.
    QTRY_COMPARE_WITH_TIMEOUT(engine.pendingChangeCount(), 0, kWait);
    // The saved file, and at most a second event's look at it.
    QVERIFY2(engine.filesReadForIndex() - readsBefore <= 2,
             qPrintable(QStringLiteral("%1 files read").arg(engine.filesReadForIndex() - readsBefore)));
    // The opening bracket is part of the query, so crowdFiller17 is not mixed up with
    // crowdFiller170 to crowdFiller179. The unread neighbour must still be found from the index.
    const std::optional<QSet<QString>> sibling = engine.grepCandidates(QStringLiteral("crowdFiller17("), false);
    QVERIFY(sibling && sibling->contains(QStringLiteral("crowd/f017.cpp")));
}

// While the watches vouch for every write, a content search checks no file
// itself, except one that has another name: a write through that name, outside
// the workspace, tells no watch of ours.
void TestIndexWatch::writeThroughAnotherNameIsFound()
{
    RetrievalEngine &engine = *m_rig->engine;
    const QString path = m_root + QStringLiteral("/src/shared.cpp");
    const QByteArray before = "int linkedOldWord();\n";
    QVERIFY(writeFile(path, before));
    // Outside the workspace but in the same temporary folder: a hard link cannot cross file
    // systems.
    const QString outside = m_dir->path() + QStringLiteral("/elsewhere.cpp");
    // A second name for the same inode. A write through either name changes the one file, but the
    // folder event belongs to the name that was used.
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(outside).constData()) == 0);
    engine.rebuild();
    QVERIFY(indexed(engine, QStringLiteral("src/shared.cpp")));
    QTRY_VERIFY_WITH_TIMEOUT(engine.trustedWatchEpoch().has_value(), kWait);

    // Opened without truncating, so the inode stays shared. The new text has 23 bytes and the old
    // one 21, so nothing of the old text remains at the end.
    QFile file(outside);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QByteArray after = "int linkedNewerWord();\n";
    QCOMPARE(file.write(after), after.size());
    file.close();
    // Shows that the workspace's name now leads to the new text, so the index is the only place
    // left that may be behind.
    QCOMPARE(readFile(path), after);
    // The watches still count as reliable after this write, which is why the search below has to
    // treat the file specially.
    QVERIFY(engine.trustedWatchEpoch().has_value());
    // Told by the size: an mtime may repeat within a clock tick.
    QVERIFY(QFileInfo(path).size() != before.size());
    const std::optional<RetrievalEngine::GrepNarrowing> narrowing =
        engine.grepNarrowing(QStringLiteral("linkedNewerWord"), false);
    QVERIFY(narrowing);
    // Checked once without polling: the file has to be offered for reading right away, before the
    // index has caught up.
    QVERIFY(narrowing->readable.contains(QStringLiteral("src/shared.cpp")));
    // And the change is taken in.
    const auto grepFinds = [&](const QString &text) {
        const std::optional<QSet<QString>> candidates = engine.grepCandidates(text, false);
        return candidates && candidates->contains(QStringLiteral("src/shared.cpp"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(grepFinds(QStringLiteral("linkedNewerWord")), kWait);
}

void TestIndexWatch::writeToANameNotUtf8IsFoundUnderThatName_data()
{
    QTest::addColumn<QByteArray>("name");
    // A file whose name a lossy decode of `name` gives: it keeps its own text.
    QTest::addColumn<QByteArray>("lookalike");
    QTest::addColumn<bool>("renamedIn");
    // Names are kept as bytes because several are not valid UTF-8. The byte order mark is a
    // literal of its own: directly followed by the "b" it would be read as one longer hex escape.
    const struct {
        const char *label;
        QByteArray name;
        QByteArray lookalike;
    } cases[] = {
        {"byte 0xff beside the name holding U+FFFD", "w\xff.cpp", "w\xef\xbf\xbd.cpp"},
        {"overlong C0 AF beside the name holding two U+FFFD", "o\xc0\xaf.cpp", "o\xef\xbf\xbd\xef\xbf\xbd.cpp"},
        {"leading byte order mark beside the same name without", "\xef\xbb\xbf" "b.cpp", "b.cpp"},
        {"file in a folder not UTF-8", "d\xff/w.cpp", "d\xef\xbf\xbd/w.cpp"},
    };
    // Two rows per case, 8 in all: the same name once written in place and once replaced by a
    // rename.
    for (const auto &c : cases) {
        QTest::addRow("%s, written in place", c.label) << c.name << c.lookalike << false;
        QTest::addRow("%s, saved through a temporary file", c.label) << c.name << c.lookalike << true;
    }
}

// A write is taken in under the name the index holds (its bytes), so the
// search finds the new text in that file alone, as rg does on the tree.
void TestIndexWatch::writeToANameNotUtf8IsFoundUnderThatName()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, lookalike);
    QFETCH(bool, renamedIn);
    RetrievalEngine &engine = *m_rig->engine;
    QVERIFY(writeFileBytes(m_root, name, "int beforeSaveQuux();\n"));
    QVERIFY(writeFileBytes(m_root, lookalike, "int lookalikeKeptZorp();\n"));
    // The string form under which the index holds a name given by its bytes. Both forms must
    // differ, or the two files would share one entry and the checks below could not tell them
    // apart.
    const QString rel = decodedNameBytes(name);
    const QString other = decodedNameBytes(lookalike);
    QVERIFY(rel != other);
    engine.rebuild();
    QVERIFY(indexed(engine, rel));
    QVERIFY(indexed(engine, other));
    QTRY_VERIFY_WITH_TIMEOUT(engine.trustedWatchEpoch().has_value(), kWait);

    const QByteArray after = "int afterSaveQuux();\n";
    const QByteArray target = QFile::encodeName(m_root) + '/' + name;
    if (renamedIn) {
        // Beside the file, hidden as an editor's is.
        const qsizetype cut = name.lastIndexOf('/') + 1;
        const QByteArray asideName = name.left(cut) + '.' + name.mid(cut) + ".part";
        QVERIFY(writeFileBytes(m_root, asideName, after));
        const QByteArray aside = QFile::encodeName(m_root) + '/' + asideName;
        QVERIFY(::rename(aside.constData(), target.constData()) == 0);
    } else {
        // Opened by its raw bytes, which keeps the name exact. Truncating and writing leaves the
        // inode as it is, unlike the rename above.
        const int fd = ::open(target.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // The result is kept and checked after the close, since a failing QVERIFY returns and
        // would leave the descriptor open.
        const bool written = ::write(fd, after.constData(), size_t(after.size())) == ssize_t(after.size());
        ::close(fd);
        QVERIFY(written);
    }
    // rg reads the tree itself and gives the expected answer independently of the index. The
    // option -l0 lists matching files with a NUL after each name, so unusual bytes in names do no
    // harm.
    const QList<QByteArray> rgNew =
        filesListedBy(QStringLiteral("rg"),
                      {QStringLiteral("--no-config"), QStringLiteral("-l0"), QStringLiteral("afterSaveQuux"),
                       QStringLiteral(".")},
                      m_root, QByteArray());
    QCOMPARE(rgNew, QList<QByteArray>{name});
    const auto candidates = [&](const QString &word) {
        // With no answer from the index the set holds a text that is no file's name, so a check
        // that expects the file fails.
        return engine.grepCandidates(word, false).value_or(QSet<QString>{QStringLiteral("no answer")});
    };
    QTRY_VERIFY_WITH_TIMEOUT(candidates(QStringLiteral("afterSaveQuux")).contains(rel), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!candidates(QStringLiteral("beforeSaveQuux")).contains(rel), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(engine.pendingChangeCount(), 0, kWait);
    // The lookalike must not receive the new text, which would happen if the write were filed
    // under the lossily decoded name.
    QVERIFY(!candidates(QStringLiteral("afterSaveQuux")).contains(other));
    QVERIFY(candidates(QStringLiteral("lookalikeKeptZorp")).contains(other));
    QVERIFY(chunkText(engine, rel).contains(QStringLiteral("afterSaveQuux")));
    QVERIFY(chunkText(engine, other).contains(QStringLiteral("lookalikeKeptZorp")));
    const QList<CodebaseHit> hits = engine.hybridSearch(QStringLiteral("afterSaveQuux"), 10, {});
    QVERIFY(!hits.isEmpty());
    // The best hit must carry the name with the exact bytes, and no hit may still show the text
    // from before the save.
    QCOMPARE(hits.first().path, rel);
    for (const CodebaseHit &hit : hits)
        QVERIFY2(!hit.snippet.contains(QStringLiteral("beforeSaveQuux")), qPrintable(shownName(hit.path)));
}

void TestIndexWatch::entriesOfNamesNotUtf8FollowTheTree_data()
{
    // The file, given by its bytes, and whether its folder is made only after
    // the watch started. The step is done to the tree alone: no report of ours.
    QTest::addColumn<QByteArray>("name");
    // True if neither folder nor file exists at the first rebuild, so the engine has to start
    // watching a folder whose name is not UTF-8 while it runs.
    QTest::addColumn<bool>("folderMadeLater");
    QTest::addColumn<QString>("step");
    const struct {
        const char *label;
        QByteArray name;
        bool later;
    } cases[] = {
        {"UTF-8 name at the root", "u.cpp", false},
        {"byte 0xff at the root", "w\xff.cpp", false},
        {"leading byte order mark at the root", "\xef\xbb\xbf" "b.cpp", false},
        {"in a folder not UTF-8", "d\xff/w.cpp", false},
        {"in a folder not UTF-8 below another", "d\xfe/e\xfd/w.cpp", false},
        {"in a folder not UTF-8 made after the watch", "late\xff/w.cpp", true},
        {"leading byte order mark in a folder not UTF-8", "d\xff/\xef\xbb\xbf" "b.cpp", false},
    };
    // Seven names with four steps each make 28 rows. The label of the step doubles as the value
    // the test branches on, so the two must stay the same text.
    for (const auto &c : cases) {
        for (const char *step : {"made", "deleted", "deleted and made again", "renamed to UTF-8 and back"})
            QTest::addRow("%s, %s", c.label, step) << c.name << c.later << QString::fromLatin1(step);
    }
}

// A file made, deleted or renamed is taken in under the name it holds in the
// tree (its bytes), as rg lists the tree; a restart keeps that name.
void TestIndexWatch::entriesOfNamesNotUtf8FollowTheTree()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, folderMadeLater);
    QFETCH(QString, step);
    const QByteArray root = QFile::encodeName(m_root);
    const QByteArray target = root + '/' + name;
    const qsizetype cut = name.lastIndexOf('/') + 1;
    // An ordinary UTF-8 name in the same folder, used as the stop on the way when the file is
    // renamed away and back.
    const QByteArray plain = name.left(cut) + "plainNamed.cpp";
    const QString rel = decodedNameBytes(name);
    const QString plainRel = decodedNameBytes(plain);
    // Every step but "made" needs a file that is there already.
    const bool madeFirst = step != QLatin1String("made");
    // Creates the folder before the rebuild and leaves a neighbour in it, which must still be
    // indexed at the end. Files at the root need neither.
    if (!folderMadeLater && cut > 0)
        QVERIFY(writeFileBytes(m_root, name.left(cut) + "kept.cpp", "int keptBesideZorp();\n"));
    if (madeFirst && !folderMadeLater)
        QVERIFY(writeFileBytes(m_root, name, "int firstTextQuux();\n"));
    RetrievalEngine &engine = *m_rig->engine;
    engine.rebuild();
    // The file is known after the rebuild only if it was written before it; in all other rows it
    // must be missing, so that a later find is due to the step.
    QCOMPARE(indexed(engine, rel), madeFirst && !folderMadeLater);
    QTRY_VERIFY_WITH_TIMEOUT(engine.trustedWatchEpoch().has_value(), kWait);
    // The folder was left out until now so that the watches were running first. The file must be
    // indexed before the step can delete or rename it.
    if (madeFirst && folderMadeLater) {
        QVERIFY(writeFileBytes(m_root, name, "int firstTextQuux();\n"));
        QTRY_VERIFY_WITH_TIMEOUT(indexed(engine, rel), kWait);
    }

    const auto candidates = [&](const QString &word) {
        return engine.grepCandidates(word, false).value_or(QSet<QString>{QStringLiteral("no answer")});
    };
    const auto rgLists = [&](const QString &word) {
        return filesListedBy(QStringLiteral("rg"), {QStringLiteral("--no-config"), QStringLiteral("-l0"), word, QStringLiteral(".")},
                             m_root, QByteArray());
    };
    // Where the file is expected after the step; empty if it should be gone.
    QByteArray expectedAt = name;
    if (step == QLatin1String("made")) {
        QVERIFY(writeFileBytes(m_root, name, "int madeTextQuux();\n"));
    } else if (step == QLatin1String("deleted")) {
        QVERIFY(::unlink(target.constData()) == 0);
        expectedAt.clear();
    } else if (step == QLatin1String("deleted and made again")) {
        QVERIFY(::unlink(target.constData()) == 0);
        // Without this wait the deletion and the new file could be taken in together, and the
        // index would never have to go through the state without the file.
        QTRY_VERIFY_WITH_TIMEOUT(!indexed(engine, rel), kWait);
        QVERIFY(writeFileBytes(m_root, name, "int madeTextQuux();\n"));
    } else {
        const QByteArray aside = root + '/' + plain;
        QVERIFY(::rename(target.constData(), aside.constData()) == 0);
        // Both halves of the rename must show before the way back starts: the new name is there
        // and the old one is gone.
        QTRY_VERIFY_WITH_TIMEOUT(indexed(engine, plainRel), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!indexed(engine, rel), kWait);
        // New text is written under the plain name, so finding it later under the first name
        // proves that the renamed file was read again.
        QVERIFY(writeFileBytes(m_root, plain, "int madeTextQuux();\n"));
        QVERIFY(::rename(aside.constData(), target.constData()) == 0);
    }
    // After a deletion the search is for the first text, which must have vanished; otherwise for
    // the text written by the step.
    const QString word = expectedAt.isEmpty() ? QStringLiteral("firstTextQuux") : QStringLiteral("madeTextQuux");
    // The tree is complete at this point, so rg is asked once without polling, while the index
    // gets time to follow below.
    QCOMPARE(rgLists(word), expectedAt.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{expectedAt});
    if (expectedAt.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(!indexed(engine, rel), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!candidates(word).contains(rel), kWait);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(chunkText(engine, rel).contains(word), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(candidates(word).contains(rel), kWait);
        // The name used on the way must not stay behind as a second entry.
        QTRY_VERIFY_WITH_TIMEOUT(!indexed(engine, plainRel), kWait);
    }
    QTRY_COMPARE_WITH_TIMEOUT(engine.pendingChangeCount(), 0, kWait);
    if (!folderMadeLater && cut > 0)
        QVERIFY(indexed(engine, decodedNameBytes(name.left(cut) + "kept.cpp")));

    // What was stored is what a restart finds: the tree's own names, so the
    // file keeps its chunks and no other name stands beside it.
    const QList<int> ids = engine.chunkIdsOf(rel);
    // Stored explicitly, so that the restart finds the state after the step.
    engine.saveIndex();
    m_rig->restart();
    // Fetched from the rig again, because `engine` names the one from before the restart.
    RetrievalEngine &again = *m_rig->engine;
    again.rebuild();
    // After a deletion both lists are empty, so this also holds that the file does not come back
    // from the store.
    QCOMPARE(again.chunkIdsOf(rel), ids);
    QCOMPARE(indexed(again, rel), !expectedAt.isEmpty());
    QVERIFY(!indexed(again, plainRel));
    if (!expectedAt.isEmpty())
        QVERIFY(chunkText(again, rel).contains(word));
}

// The test class is declared in a .cpp file, so the code moc makes for it has to be included here,
// after the class.
VORLEX_TEST_MAIN(TestIndexWatch)
#include "tst_indexwatch.moc"
