/*
 * Drives the retrieval engine over small real workspaces and compares its answers with the files
 * as they stand, within one process and across relaunches. Most tests write files in a temporary
 * folder, open them through a Rig, build, change something, then query again. Hooks set on the
 * engine stop a build or a save at a known moment, with semaphores shared between the hook and the
 * test deciding when it goes on. For crashes and fresh starts the program runs itself again with a
 * flag, and the entry point picks the child mode from it before the test runner starts. The child
 * answers by exit code and one line of output, so those formats must change together with the
 * tests that read them.
 */
#include "core/index/indexstorage.h"
#include "core/index/retrievalengine.h"
#include "tests/index/indextestutil.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/hostilerepo.h"
#include "tests/support/namebytes.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>
#include <future>
#include <limits>

#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace IndexTest;

namespace {
// Each word with the files the index may hold it in ("busy" when it could
// not tell), as "word=a.cpp,b.cpp".
QStringList candidatesByWord(RetrievalEngine &engine, const QStringList &words)
{
    // An engine that could not tell gives "word=busy", while one that knows no file holds the word
    // gives "word=", so the two never compare equal. The paths are sorted because a QSet has no
    // fixed order and callers compare whole lists.
    QStringList out;
    for (const QString &word : words) {
        const std::optional<QSet<QString>> found = engine.grepCandidates(word, false);
        QStringList paths = found ? QStringList(found->cbegin(), found->cend()) : QStringList{QStringLiteral("busy")};
        paths.sort();
        out.append(word + QLatin1Char('=') + paths.join(QLatin1Char(',')));
    }
    return out;
}

// The same for the files' texts as they are, by path.
QStringList holdersByWord(const QMap<QString, QString> &texts, const QStringList &words)
{
    // QMap walks its keys in order, so the paths come out sorted as candidatesByWord sorts them.
    // The match is case-sensitive and on any part of the text: "round1Word" is also found inside
    // "xround1Word".
    QStringList out;
    for (const QString &word : words) {
        QStringList paths;
        for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
            if (it.value().contains(word))
                paths.append(it.key());
        }
        out.append(word + QLatin1Char('=') + paths.join(QLatin1Char(',')));
    }
    return out;
}

// A language-server stand-in: answers with a fixed list, counting requests.
class FakeSymbols final : public WorkspaceSymbolSource {
public:
    // The callback runs inside requestWorkspaceSymbols, before it returns, so a test can look at
    // the engine right after announce() without waiting. Setting this list alone tells the engine
    // nothing.
    QList<IndexSymbol> symbols;
    int requests = 0;
    void requestWorkspaceSymbols(const QString &, Callback callback) override
    {
        ++requests;
        if (callback)
            callback(symbols);
    }
    void announce() { emit statusChanged(); }
};

// The entry point takes this flag only with exactly two arguments after it, the root and the word,
// as relaunchFinding passes them.
const char kRelaunchArg[] = "--relaunch";

// Followed by the root and one of the modes "query", "hook", "writing" or "watched".
const char kSaveCutArg[] = "--save-cut";

// Child mode: relaunches over a stored index with a changed file, and in its
// save ("query") asks for the changed file's new and old words from another
// thread and prints what it got, or ("hook", "writing") dies as the save
// begins or once its new folder is being filled, as a crash or kill would.
int relaunchSaveCut(const QString &root, const QString &mode)
{
    // The exit code tells the parent how far this got: 9 is the wanted death in the save, 2 an
    // unopened workspace, 3 a query that got no answer during the save, 4 a refused file limit, 5
    // a wrong number of files read, 6 a failed write and 7 a save that did not come in time.
    Rig rig;
    if (!rig.open(root))
        return 2;
    const bool watched = mode == QLatin1String("watched");
    // Killed in the save after a change under the watch, while the old grams
    // of the file the stored lists held wait there under a retired id.
    if (watched) {
        // This build's save runs before the hook below is set, so it completes. The hook then
        // meets only the save of the change noted here.
        rig.engine->rebuild();
        // The parent has rewritten c.cpp alone since the stored build and dated all four files
        // back before it, so one read means that the other three came from the store.
        if (rig.engine->filesReadByLastRebuild() != 1)
            return 5;
        if (!writeFile(root + QStringLiteral("/c.cpp"), "int gammaWatched() { return 3; }\n"))
            return 6;
        rig.engine->noteFileChanged(root + QStringLiteral("/c.cpp"));
    }
    // The hook is called as a save begins. In the three modes that end in a kill it either ends
    // the process or arms the end of it; in "query" it returns and the save goes on.
    rig.engine->setSaveHook([&] {
        if (mode == QLatin1String("hook"))
            ::_exit(9);
        if (mode == QLatin1String("writing") || watched) {
            // The first byte past the limit stops the process inside the
            // write of the new index: no watcher has to catch that moment.
            std::signal(SIGXFSZ, [](int) { ::_exit(9); });
            // The soft limit is one byte and the hard one is left open, so setrlimit needs no
            // privilege. It is set inside the hook because it holds for all regular files the
            // process writes from then on. The handler is there because the signal's default
            // action would end the process by a signal, not with exit code 9.
            const rlimit one{1, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &one) != 0)
                ::_exit(4);
            return;
        }
        if (mode != QLatin1String("query"))
            return;
        // The save stands still in this hook until the query answers, so a query that needed the
        // save to finish would wait for ever. The limit of 20 seconds turns that into exit code 3.
        auto asked = std::async(std::launch::async, [&] {
            const auto names = [&](const QString &word) {
                // An engine that cannot tell prints "none" and one that finds no file prints
                // nothing. The parent expects "new=c.cpp old=", so a missing answer for the old
                // word does not pass for an empty one.
                QStringList list = rig.engine->grepCandidates(word, false).value_or(QSet<QString>{QStringLiteral("none")}).values();
                list.sort();
                return list.join(QLatin1Char(','));
            };
            return QStringLiteral("new=%1 old=%2").arg(names(QStringLiteral("gammaRewritten")), names(QStringLiteral("gammaValue")));
        });
        if (asked.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            ::_exit(3);
        // The line sits in the stdio buffer until the process ends normally, which this mode does;
        // an _exit after it would lose it.
        std::printf("%s\n", qPrintable(asked.get()));
    });
    // In these modes rebuild() runs into the hook itself. If "hook" or "writing" ever reaches the
    // return, the parent sees 0 where it expects 9 and fails.
    if (!watched) {
        rig.engine->rebuild();
        return 0;
    }
    // The change is applied here and saved on the flush pool, which the hook ends.
    rig.engine->flush();
    // The save runs on another thread, so this one keeps its event loop going until the hook ends
    // the whole process. The timer bounds the wait if no save comes.
    QTimer::singleShot(20000, [] { ::_exit(7); });
    return QCoreApplication::exec();
}

// Child mode: opens the workspace as a relaunched program does and prints the
// files its rebuild read, the files indexed, the ids of `a.cpp`, whether
// `word` is found with its line as the snippet, and, once the restored chunks
// have their BM25 documents again, whether each chunk has its document and
// the word is found by it; then the files whose chunks hold no text.
int relaunch(const QString &root, const QString &word)
{
    // The eight fields are split on single spaces by the parent, so no field may hold one; the ids
    // are joined by commas for that reason. With nothing changed in a four-file tree and a.cpp
    // holding chunk 1, the line reads "0 4 1 1 1 0 0 4".
    Rig rig;
    if (!rig.open(root))
        return 2;
    rig.engine->rebuild();
    QStringList ids;
    for (const int id : rig.engine->chunkIdsOf(QStringLiteral("a.cpp")))
        ids.append(QString::number(id));
    // Searched before the loop below waits for the documents, so a hit with its snippet must be
    // there as soon as the rebuild returns.
    const QList<CodebaseHit> hits = rig.engine->hybridSearch(word, 5, {});
    // Every query from the relaunch on is answered by the index: a query the
    // index does not answer is one a content search serves by a full scan.
    int fallBacks = 0;
    // Holds the answer of the last round once the loop ends, and that one is judged below; an
    // earlier round without an answer shows in fallBacks instead.
    std::optional<QSet<QString>> candidates;
    QDeadlineTimer deadline(20000);
    // Runs at least 200 rounds and goes on while files still lack their documents, but no longer
    // than 20 seconds. One round can add two to fallBacks, one for the narrowing and one for the
    // candidates, so the parent expects exactly 0.
    for (int query = 0; (query < 200 || rig.engine->doclessFileCount() > 0) && !deadline.hasExpired(); ++query) {
        if (!rig.engine->ngramReady() || !rig.engine->grepNarrowing(word, false))
            ++fallBacks;
        if (!(candidates = rig.engine->grepCandidates(word, false)))
            ++fallBacks;
    }
    // Both halves are needed: the snippet shows that the line could be read from the file, the
    // single candidate that the gram lists name one file and no leftover. No answer counts as an
    // empty set and fails.
    const bool found = std::any_of(hits.cbegin(), hits.cend(), [&](const CodebaseHit &hit) { return hit.snippet.contains(word); })
        && candidates.value_or(QSet<QString>()).size() == 1;
    // Only these four names are counted, so the comparison with documentCount holds only for trees
    // whose chunks all come from them. Tests with other files leave the fifth field alone and read
    // the first, second and fourth.
    int chunks = 0;
    for (const char *name : {"a.cpp", "b.cpp", "c.cpp", "d.cpp"})
        chunks += rig.engine->chunkIdsOf(QString::fromLatin1(name)).size();
    const bool filled = rig.engine->doclessFileCount() == 0 && rig.bm25.documentCount() == chunks
        && !rig.bm25.search(word, 5, {}).isEmpty();
    // The order is the contract with the parent: files read by the rebuild, files indexed, ids of
    // a.cpp, found, filled, fall-backs, files read for the index, files without text. The normal
    // return after it flushes the line.
    std::printf("%d %d %s %d %d %d %d %d\n", rig.engine->filesReadByLastRebuild(), rig.engine->indexedFileCount(),
                qPrintable(ids.join(QLatin1Char(','))), found ? 1 : 0, filled ? 1 : 0, fallBacks,
                rig.engine->filesReadForIndex(), rig.engine->textlessFileCount());
    return 0;
}

// Gives 0 when stat fails, so callers check for that before they compare. Equal numbers before and
// after mean that no new file was put in the path's place; a write into the same file would keep
// the number as well.
quint64 inodeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// Moves the modification time one hour back, so that a relaunch can trust the stamp. The system
// sets the change time to now while doing so, hence this belongs before the build whose stamps are
// to hold. ReadWrite would create a missing file, so the path must be written first.
bool backdate(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite)
        && file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
}

// The ids follow the order of the paths given, so two calls compare equal only when they name the
// files in the same order.
QList<int> allIds(RetrievalEngine &engine, const QStringList &paths)
{
    QList<int> ids;
    for (const QString &path : paths)
        ids += engine.chunkIdsOf(path);
    return ids;
}

// Keeps the ranking and lists a file once for each of its hits; a comparison with a one-element
// list therefore also says that there was one hit.
QStringList hitPaths(const QList<CodebaseHit> &hits)
{
    QStringList out;
    for (const CodebaseHit &hit : hits)
        out.append(hit.path);
    return out;
}

// Holds a rebuild after its walk, before its index is swapped in, until released.
struct HeldRebuild {
    // The hook keeps a bare pointer to this struct. Before it goes out of scope the hook must be
    // taken off or the engine destroyed, and a held build must have been released.
    QSemaphore entered;
    QSemaphore release;
    void install(RetrievalEngine &engine)
    {
        // Each build that reaches the hook adds one to entered and takes one token from release.
        // The wait has no time limit, so two held builds need two tokens.
        engine.setRebuildHook([this] {
            entered.release();
            release.acquire();
        });
    }
};

// This test program run again as a relaunch of the index at `root`, asked for
// `word`; the hash seed dropped so that it hashes as a fresh start does.
ProcessRun relaunchFinding(const QString &root, const QString &word)
{
    // The 30 seconds allowed for the child are more than the 20 it may spend in its own query
    // loop, so a slow fill comes back as a field that is 0 and not as a process cut off.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_HASH_SEED"));
    return runProgramWithEnvironment(QCoreApplication::applicationFilePath(),
                                     {QString::fromLatin1(kRelaunchArg), root, word}, env, 30000);
}
// The files under `root` holding `word`, by ripgrep: what a search must answer.
QSet<QString> filesHolding(const QString &root, const QString &word)
{
    // The word is taken literally and the user's ripgrep settings are left out, so the result
    // depends on the tree alone. Only .cpp files are asked for, which keeps the index's own files
    // out of the answer.
    QProcess rg;
    rg.setWorkingDirectory(root);
    rg.start(QStringLiteral("rg"), {QStringLiteral("--no-config"), QStringLiteral("-l"), QStringLiteral("-F"),
                                     QStringLiteral("-g"), QStringLiteral("*.cpp"), word, QStringLiteral(".")});
    // No input is coming, and closing the channel keeps the program from waiting for any.
    rg.closeWriteChannel();
    // Finding nothing leaves the set empty. A run that did not start or finish returns a sentence
    // that is no file name, so it cannot match the engine's answer.
    QSet<QString> out;
    if (!rg.waitForFinished(30000))
        return {QStringLiteral("rg did not finish")};
    // Searching "." puts "./" before each name: "./a.cpp" is cut to "a.cpp", the form the engine
    // uses.
    for (QString line : QString::fromUtf8(rg.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out.insert(line.startsWith(QLatin1String("./")) ? line.mid(2) : line);
    return out;
}
} // namespace

// The test runner calls the private slots in the order they stand here. A slot ending in _data is
// not a test: it fills the table for the slot of the same name, which then runs once for each row.
class TestRetrievalEngine : public QObject {
    Q_OBJECT
private slots:
    void rebuildStoresAndRestartRereadsOnlyChanges();
    void damagedNextIdHandsOutNoIdTwice();
    void repositoryKeysAndHistory();
    void sizeLimitsAndBinaryFiles();
    void textIsToldByBytes_data();
    void textIsToldByBytes();
    void chunksHoldTheFilesLines_data();
    void chunksHoldTheFilesLines();
    void hostileRepositoryWritesNothingOutside();
    void historyOfAHostileRepositoryRunsNothing();
    void remoteBackendStoresInAppData();
    void busyAnswers();
    void rebuildAskedFromAQueryThreadTakesTheRunningBuild();
    void queriesWaitForAnUpdate_data();
    void queriesWaitForAnUpdate();
    void backendSwappedDuringARebuildLivesUntilItEnds();
    void buildThreadsEndWithTheBuild_data();
    void buildThreadsEndWithTheBuild();
    void hybridRules_data();
    void hybridRules();
    void symbolCache();
    void schedulingCollapses();
    void queryDuringSaveAnswers();
    void changeDuringHeldSaveReachesTheDisk_data();
    void changeDuringHeldSaveReachesTheDisk();
    void changesWhileSavesEncodeStayApplied();
    void longQueryIsCapped();
    void relaunchRestoresWithoutReading_data();
    void relaunchRestoresWithoutReading();
    void relaunchSaveAnswersNewAndSurvivesACrash_data();
    void relaunchSaveAnswersNewAndSurvivesACrash();
    void changesAfterABuildOrARelaunch_data();
    void changesAfterABuildOrARelaunch();
    void changesAcrossRelaunches_data();
    void changesAcrossRelaunches();
    void replacedWhileClosedIsReadAgain_data();
    void replacedWhileClosedIsReadAgain();
    void indexAtDestructionIsStored_data();
    void indexAtDestructionIsStored();
};

// Follows one workspace through a first build, a restart with nothing changed and a restart after
// one change and one removal. Chunk ids are the evidence: an id that stays shows that the file's
// chunks were restored and not made again.
void TestRetrievalEngine::rebuildStoresAndRestartRereadsOnlyChanges()
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const QStringList files{QStringLiteral("src/alpha.cpp"), QStringLiteral("src/beta.py"),
                            QStringLiteral("README.md")};
    QVERIFY(writeFile(root + QStringLiteral("/src/alpha.cpp"), "int alphaCompute(int x) {\n  return x + 1;\n}\n"));
    QVERIFY(writeFile(root + QStringLiteral("/src/beta.py"), "def beta_helper(y):\n    return y * 2\n"));
    QVERIFY(writeFile(root + QStringLiteral("/README.md"), "# Project\nSome words about alpha.\n"));
    QVERIFY(writeFile(root + QStringLiteral("/image.png"), "not text"));

    Rig rig;
    QVERIFY(rig.open(root));
    QCOMPARE(rig.workspace.codebaseIndexHint(), (CodebaseIndexHint{true, false, 0}));
    QSignalSpy ready(rig.engine.get(), &RetrievalEngine::indexReady);
    rig.engine->rebuild();
    // One rebuild gives one signal, and its argument is the number of files indexed. Four files
    // were written and three count, since image.png is left out although its bytes are plain text.
    QCOMPARE(ready.size(), 1);
    QCOMPARE(ready.first().first().toInt(), 3);
    QVERIFY(rig.engine->ngramReady());
    QCOMPARE(rig.engine->indexedFileCount(), 3);
    QCOMPARE(rig.workspace.codebaseIndexHint(), (CodebaseIndexHint{true, true, 3}));
    // A folder without a repository has no commit to name its index by, so the key is the fixed
    // word "nogit" and the index lies under .vorlex in the workspace itself.
    QCOMPARE(rig.engine->headKey(), QStringLiteral("nogit"));
    const QString folder = root + QStringLiteral("/.vorlex/index/crepe/nogit");
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/state.bin")));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/index.bin")));
    QVERIFY(rig.engine->grepOverlayPaths().isEmpty());
    // Taken before any restart, as the yardstick for both checks below. It includes the ids of
    // README.md, which is removed later.
    const QList<int> before = allIds(*rig.engine, files);
    QVERIFY(!before.isEmpty());

    // A restart with nothing changed chunks nothing again.
    rig.restart();
    rig.engine->rebuild();
    QCOMPARE(allIds(*rig.engine, files), before);
    QCOMPARE(rig.bm25.documentCount(), before.size());

    // One changed file gets new ids above every stored one; the others keep theirs.
    QVERIFY(writeFile(root + QStringLiteral("/src/beta.py"), "def beta_helper(y):\n    return y * 3\n"));
    // The rewrite of beta.py above changes one digit, so the file keeps its size; the size alone
    // cannot tell the engine about it. This removal leaves nothing on disk to read, so only the
    // missing path tells of it.
    QVERIFY(QFile::remove(root + QStringLiteral("/README.md")));
    rig.restart();
    rig.engine->rebuild();
    QCOMPARE(rig.engine->chunkIdsOf(QStringLiteral("src/alpha.cpp")),
             allIds(*rig.engine, {QStringLiteral("src/alpha.cpp")}));
    QCOMPARE(rig.engine->chunkIdsOf(QStringLiteral("src/alpha.cpp")), allIds(*rig.engine, {files.at(0)}));
    const QList<int> changed = rig.engine->chunkIdsOf(QStringLiteral("src/beta.py"));
    QVERIFY(!changed.isEmpty());
    // The new ids must lie above the highest id handed out so far, even one that belonged to the
    // removed README.md. With ids 1 to 3 stored, for instance, beta.py may start at 4 but not take
    // back the 2 it had.
    for (const int id : changed)
        QVERIFY(id > *std::max_element(before.cbegin(), before.cend()));
    QVERIFY(rig.engine->chunkIdsOf(QStringLiteral("README.md")).isEmpty());
    QCOMPARE(rig.engine->indexedFileCount(), 2);
    QVERIFY(!rig.engine->grepCandidates(QStringLiteral("alphaCompute"), false)->contains(QStringLiteral("README.md")));
}

void TestRetrievalEngine::damagedNextIdHandsOutNoIdTwice()
{
    // Builds an index, rewrites its state file with the id counter set too low, then changes one
    // file so that new ids are needed. The engine has to tell from the stored chunks which ids are
    // taken.
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int alphaOne() { return 1; }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/b.cpp"), "int betaTwo() { return 2; }\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    const QList<int> kept = rig.engine->chunkIdsOf(QStringLiteral("a.cpp"));
    QVERIFY(!kept.isEmpty());
    const QList<int> before = allIds(*rig.engine, {QStringLiteral("a.cpp"), QStringLiteral("b.cpp")});

    // A stored counter below the stored ids, as a damaged file leaves it.
    const QString path = root + QStringLiteral("/.vorlex/index/crepe/nogit/") + IndexStorage::kStateFile;
    // The state is decoded and encoded again by the storage code itself, so everything but the
    // counter stays valid and the file is not turned down as a whole.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const std::optional<IndexStorage::StoredState> stored = IndexStorage::decodeState(file.readAll());
    file.close();
    QVERIFY(stored && stored->nextId > 1);
    QMap<int, CodeChunk> chunks;
    LocalEmbeddings embeddings;
    // The chunks and vectors of the decoded state are two lists in step: entry i of one belongs to
    // entry i of the other. Both go back under the same chunk id.
    for (qsizetype i = 0; i < stored->chunks.size(); ++i) {
        chunks.insert(stored->chunks.at(i).first, stored->chunks.at(i).second);
        embeddings.upsertPacked(stored->chunks.at(i).first, stored->vectors.at(i));
    }
    // The 1 is the next id to hand out. The check above made sure that the real counter was
    // higher, so this value does point back among ids already used.
    QVERIFY(writeFile(path, IndexStorage::encodeState(stored->stamps, chunks, 1, embeddings)));

    // Without a changed file no new id would be asked for and the low counter would go unnoticed.
    QVERIFY(writeFile(root + QStringLiteral("/b.cpp"), "int betaThree() { return 3; }\n"));
    rig.restart();
    rig.engine->rebuild();
    // Ids that are kept also show that the altered state was loaded; a build from nothing would
    // not have to give a.cpp the same ones.
    QCOMPARE(rig.engine->chunkIdsOf(QStringLiteral("a.cpp")), kept);
    const QList<int> fresh = rig.engine->chunkIdsOf(QStringLiteral("b.cpp"));
    QVERIFY(!fresh.isEmpty());
    for (const int id : fresh)
        QVERIFY2(id > *std::max_element(before.cbegin(), before.cend()), qPrintable(QString::number(id)));
}

void TestRetrievalEngine::repositoryKeysAndHistory()
{
    // In a repository the index is stored by commit inside .git. The test checks the key, the
    // folder, the chunks made from the log, and that a new commit opens a second folder beside the
    // first.
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const QString first = initRepo(root, QStringLiteral("lib.cpp"), "int libraryEntry() { return 7; }\n");
    QVERIFY(!first.isEmpty());
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QCOMPARE(rig.engine->headKey(), first);
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/.git/vorlex/crepe/") + first + QStringLiteral("/state.bin")));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/.vorlex")));
    // The commit log is indexed like a file under a path of its own, so its chunks and ids can be
    // asked for in the same way.
    const QList<CodeChunk> history = rig.engine->chunksOf(RetrievalEngine::kHistoryPath);
    QVERIFY(!history.isEmpty());
    QVERIFY(history.first().text.contains(QStringLiteral("first")));

    // A restart with the same history chunks nothing again.
    const QList<int> libIds = rig.engine->chunkIdsOf(QStringLiteral("lib.cpp"));
    // The history ids are compared apart from those of lib.cpp, because the log comes from git and
    // not from a file whose stamp could be checked.
    const QList<int> historyIds = rig.engine->chunkIdsOf(RetrievalEngine::kHistoryPath);
    rig.restart();
    rig.engine->rebuild();
    QCOMPARE(rig.engine->chunkIdsOf(QStringLiteral("lib.cpp")), libIds);
    QCOMPARE(rig.engine->chunkIdsOf(RetrievalEngine::kHistoryPath), historyIds);

    // A commit moves the index to a new folder; the old one stays.
    QVERIFY(writeFile(root + QStringLiteral("/more.cpp"), "int more();\n"));
    QVERIFY(gitOk(root, {QStringLiteral("add"), QStringLiteral("-A")}));
    QVERIFY(gitOk(root, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("second")}));
    // Read from git and not worked out here, so the key below is checked against the repository's
    // own word for its head.
    const QString second = git(root, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
    // The same engine goes on without a restart, so the rebuild itself has to notice that the
    // commit has moved.
    rig.engine->rebuild();
    QCOMPARE(rig.engine->headKey(), second);
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/.git/vorlex/crepe/") + second + QStringLiteral("/index.bin")));
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/.git/vorlex/crepe/") + first + QStringLiteral("/index.bin")));
    // The porcelain form prints one line for each changed or untracked file. Empty output shows
    // that neither of the two index folders appears as part of the user's work.
    QVERIFY(git(root, {QStringLiteral("status"), QStringLiteral("--porcelain")}).isEmpty());
}

void TestRetrievalEngine::sizeLimitsAndBinaryFiles()
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // The text put at the front is 12 characters long and replaces 12, so the file stays exactly
    // at the limit. The second file is one byte longer, which puts the two on either side of the
    // boundary.
    QByteArray exact(int(RetrievalEngine::kMaxFileBytes), 'a');
    exact.replace(0, 12, "int exactly;");
    QVERIFY(writeFile(root + QStringLiteral("/exact.txt"), exact));
    QVERIFY(writeFile(root + QStringLiteral("/over.txt"), exact + "b"));
    QVERIFY(writeFile(root + QStringLiteral("/code.cpp"), "int becomesBinary();\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QVERIFY(!rig.engine->chunkIdsOf(QStringLiteral("exact.txt")).isEmpty());
    QVERIFY(rig.engine->chunkIdsOf(QStringLiteral("over.txt")).isEmpty());
    // Counts exact.txt and code.cpp; over.txt is not counted.
    QCOMPARE(rig.engine->indexedFileCount(), 2);
    const int docs = rig.bm25.documentCount();

    // The length is given because a plain string would end at the NUL: 6 characters, the NUL, 6
    // more and the line end make 14. The file keeps its .cpp name, so only its bytes can tell that
    // it is no longer text.
    QVERIFY(writeFile(root + QStringLiteral("/code.cpp"), QByteArray("int x;\0int y;\n", 14)));
    rig.engine->rebuild();
    QVERIFY(rig.engine->chunkIdsOf(QStringLiteral("code.cpp")).isEmpty());
    QCOMPARE(rig.engine->indexedFileCount(), 1);
    // The chunks of the file must leave the word search as well as the chunk list; otherwise the
    // old word would still be found by the query below.
    QVERIFY(rig.bm25.documentCount() < docs);
    QVERIFY(rig.engine->hybridSearch(QStringLiteral("becomesBinary"), 5, {}).isEmpty());
}

void TestRetrievalEngine::textIsToldByBytes_data()
{
    // The rows set the name against the content: names with little-known or no suffix hold text
    // and are indexed, while a .cpp file with a NUL byte is not. The length of 10 in the last row
    // keeps the bytes after the NUL.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("indexed");
    for (const char *suffix : {"rs", "go", "java", "rb", "pm", "kt", "swift", "cs", "tcc", "inc", "td", "def", "proto"})
        QTest::addRow("text file with suffix .%s", suffix)
            << QStringLiteral("f.") + QLatin1String(suffix) << QByteArray("int suffixValue = 1;\n") << true;
    QTest::newRow("text file with no suffix") << "NOTES" << QByteArray("int suffixValue = 1;\n") << true;
    QTest::newRow("NUL byte in the head of a source") << "blob.cpp" << QByteArray("int x;\n\0\x01\n", 10) << false;
}

void TestRetrievalEngine::textIsToldByBytes()
{
    // The workspace holds this one file, so the chunk check and the count of 1 or 0 must agree for
    // each row.
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, indexed);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QLatin1Char('/') + name, bytes));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QCOMPARE(!rig.engine->chunkIdsOf(name).isEmpty(), indexed);
    QCOMPARE(rig.engine->indexedFileCount(), indexed ? 1 : 0);
}

void TestRetrievalEngine::chunksHoldTheFilesLines_data()
{
    // The shared text below is cut into pieces after some hex escapes because a following letter
    // from a to f would be read as part of the escape: the byte AF followed by "code" would
    // otherwise swallow the c.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("word");
    // Class and function chunks of C++ overlap.
    const QByteArray cpp = "#include <x>\n\nclass Widget {\npublic:\n    int cafe(); // caf\xC3\xA9\n};\n\n"
                           "int cafe() {\n    return 1; // \xC3\xBCn\xC3\xAF" "code Stra\xC3\x9F" "e\n}\n";
    // The ß takes two bytes in UTF-8 and one character in a QString, so places counted in
    // characters and in bytes drift apart from there on. The word is also the one that must be
    // gone after the rewrite.
    const QString strasse = QStringLiteral("Straße");
    QTest::newRow("overlapping chunks with multibyte text") << "a.cpp" << cpp << strasse;
    QTest::newRow("crlf lines") << "b.cpp" << QByteArray(cpp).replace("\n", "\r\n") << strasse;
    QTest::newRow("byte order mark at the start") << "c.cpp" << QByteArray("\xEF\xBB\xBF" + cpp) << strasse;
    QTest::newRow("byte order mark opening a later line")
        << "d.cpp" << QByteArray(cpp + "\xEF\xBB\xBFint late() {\n}\n") << strasse;
    QTest::newRow("invalid utf-8 bytes") << "e.cpp" << QByteArray(cpp + "int bad\xC3(\xFF) {\n}\n") << strasse;
    QTest::newRow("windows of a text without a last newline")
        << "f.txt" << QByteArray("line one\nline two\nline three") << "line three";
    QByteArray windows;
    for (int line = 1; line <= 70; ++line)
        windows += (line == 65 ? QByteArray("\xEF\xBB\xBFrow three ") : QByteArray("row ")) + QByteArray::number(line) + '\n';
    QTest::newRow("byte order mark opening a window") << "g.txt" << windows << "three";
}

// The chunks read as the chunker cut the decoded text, from the file's bytes
// and their lines' range in them, after a build and after a relaunch, and a
// change takes the old text's grams out of the lists.
void TestRetrievalEngine::chunksHoldTheFilesLines()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, word);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const QString path = root + QLatin1Char('/') + name;
    QVERIFY(writeFile(path, bytes));
    // Older than its read by more than a clock tick: the relaunch trusts its stamp.
    QVERIFY(backdate(path));
    // Writes a chunk as its line range and text, such as "3-6:" followed by the lines, so one list
    // comparison checks ranges, texts, order and number of chunks together.
    const auto texts = [](const QList<CodeChunk> &chunks) {
        QStringList out;
        for (const CodeChunk &chunk : chunks)
            out << QStringLiteral("%1-%2:").arg(chunk.startLine).arg(chunk.endLine) + chunk.text;
        return out;
    };
    // The chunker runs here on the decoded text, without the engine. Invalid bytes become
    // replacement characters in the decoding, so the engine has to go from its byte ranges back to
    // exactly this text.
    const QStringList expected = texts(CodeChunker::chunkFile(name, QString::fromUtf8(bytes)));
    // Guards the comparison against passing on too little: the C++ text must give at least a class
    // and a function chunk, the plain text at least one window.
    QVERIFY(expected.size() >= (name.endsWith(QLatin1String(".cpp")) ? 2 : 1));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    // A build keeps no file's text either, as a relaunch restores none: the chunks read it from the file.
    QCOMPARE(rig.engine->textlessFileCount(), 1);
    QCOMPARE(texts(rig.engine->chunksOf(name)), expected);
    // These words are ones the snippets must show: "cafe" stands in each C++ text, "three" in the
    // plain ones.
    const QString query = name.endsWith(QLatin1String(".cpp")) ? QStringLiteral("cafe") : QStringLiteral("three");
    const QList<CodebaseHit> hits = rig.engine->hybridSearch(query, 5, {});
    QVERIFY(!hits.isEmpty());
    QVERIFY2(hits.first().snippet.contains(query), qPrintable(hits.first().snippet));

    // A second engine on the same folder plays the relaunch while the first stays open, since the
    // first is still needed to take the change at the end.
    Rig again;
    QVERIFY(again.open(root));
    again.engine->rebuild();
    // Restored with their BM25 documents: no file is read for them.
    QCOMPARE(again.engine->doclessFileCount(), 0);
    QCOMPARE(again.engine->filesReadForIndex(), 0);
    QCOMPARE(texts(again.engine->chunksOf(name)), expected);
    // The chunks hold no text after a relaunch: a hit shows its lines from the file.
    const QList<CodebaseHit> restoredHits = again.engine->hybridSearch(query, 5, {});
    QVERIFY(!restoredHits.isEmpty());
    QVERIFY2(restoredHits.first().snippet.contains(query), qPrintable(restoredHits.first().snippet));

    // The text is replaced as a whole, so the word asked for first below has no place left in the
    // tree.
    QVERIFY(writeFile(path, "int replacedWord();\n"));
    rig.engine->noteFileChanged(path);
    rig.engine->flush();
    // The expected value is an optional holding an empty set: the engine knows that no file holds
    // the word. An empty optional would mean that it could not tell, and does not pass.
    QCOMPARE(rig.engine->grepCandidates(word, false), std::optional<QSet<QString>>(QSet<QString>{}));
    QCOMPARE(rig.engine->grepCandidates(QStringLiteral("replacedWord"), false),
             std::optional<QSet<QString>>(QSet<QString>{name}));
}

// The history read for the index shows the log of a repository whose
// config names a signature program (and every other one): none runs.
void TestRetrievalEngine::historyOfAHostileRepositoryRunsNothing()
{
    // The log must have been read for the test to mean anything, so the history chunks are checked
    // first. Only then does an empty list of programs show that reading it started none of them.
    HostileRepo repo;
    repo.forget();
    Rig rig;
    QVERIFY(rig.open(repo.work));
    rig.engine->rebuild();
    const QList<CodeChunk> history = rig.engine->chunksOf(RetrievalEngine::kHistoryPath);
    QVERIFY(!history.isEmpty());
    QVERIFY(history.first().text.contains(QStringLiteral("first")));
    QVERIFY2(repo.ran().isEmpty(), qPrintable(repo.ran().join(QLatin1Char(' '))));
}

void TestRetrievalEngine::hostileRepositoryWritesNothingOutside()
{
    // The HEAD file holds a path that climbs out of its folder. Used as a key it would put the
    // index two levels higher; the engine must take it for no commit and fall back to "nogit".
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("ws"));
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int hostileCase;\n"));
    QVERIFY(writeFile(root + QStringLiteral("/.git/HEAD"), "../../escape\n"));
    // Listed before the build, so that only paths the build added are judged. The listing starts
    // at the folder above the workspace, where a file written outside of it would show up.
    const QStringList before = treeOf(dir.path());
    Rig rig;
    QVERIFY(rig.open(QDir(root).canonicalPath()));
    rig.engine->rebuild();
    QCOMPARE(rig.engine->headKey(), QStringLiteral("nogit"));
    for (const QString &path : treeOf(dir.path())) {
        if (!before.contains(path))
            QVERIFY2(path.startsWith(QLatin1String("ws/.git/vorlex")), qPrintable(path));
    }
}

void TestRetrievalEngine::remoteBackendStoresInAppData()
{
    // The files are made through the backend, and the workspace is opened over SSH coordinates
    // with that same backend. The engine then has to read through it and store its index on the
    // local side.
    auto *backend = new RemoteFlagged;
    backend->setRoot(QStringLiteral("/srv/proj"));
    QVERIFY(backend->mkdir(QStringLiteral("/srv/proj/src"), true).ok);
    QVERIFY(backend->write(QStringLiteral("/srv/proj/src/remote.cpp"), "int remoteOnly();\n",
                           IFileBackend::WriteMode::Truncate)
                .ok);
    Rig rig;
    const WorkspaceOpenResult opened =
        rig.workspace.openSsh({WorkspaceScheme::Ssh, QStringLiteral("dev@box"), QStringLiteral("/srv/proj")}, backend);
    QVERIFY2(opened.ok, qPrintable(opened.code + QLatin1Char(' ') + opened.message));
    // The workspace was opened directly and not by rig.open(), so the engine is tied to it here,
    // before the first build.
    rig.attach();
    rig.engine->rebuild();
    QCOMPARE(rig.engine->indexedFileCount(), 1);
    // The last argument says that the workspace is remote. The folder then lies under the
    // application's local data and not below the workspace path, which names a place on the other
    // machine.
    const QString folder = RetrievalEngine::indexRoot(QStringLiteral("/srv/proj"), QStringLiteral("nogit"), true);
    QVERIFY(folder.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/state.bin")));
    // Remote workspaces are watched through the backend only.
    QVERIFY(rig.engine->watchedPaths().isEmpty());
    // The write alone does not reach the engine, as it watches no path itself. The signal sent
    // after it is what starts the update, and the order matters: the new text must be in place
    // when the engine reads.
    backend->write(QStringLiteral("/srv/proj/src/remote.cpp"), "int remoteChanged();\n",
                   IFileBackend::WriteMode::Truncate);
    backend->emitEntryChanged(QStringLiteral("/srv/proj/src/remote.cpp"));
    // The update runs after the signal returns, so the search is repeated with the event loop
    // turning until the new word is found.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->hybridSearch(QStringLiteral("remoteChanged"), 5, {}).isEmpty(), 10000);
    QVERIFY(rig.engine->watchedPaths().isEmpty());
}

void TestRetrievalEngine::busyAnswers()
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int busyProbe() { return 1; }\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QVERIFY(rig.engine->ngramReady());

    // From here on a second build stands still after its walk while the first index is in use. A
    // query that waited for the build would hang the test, because the token comes only further
    // down.
    HeldRebuild held;
    held.install(*rig.engine);
    rig.engine->scheduleRebuild();
    QTRY_VERIFY_WITH_TIMEOUT(held.entered.available() > 0, 10000);
    // A rebuild builds aside: the index before answers every query meanwhile.
    QVERIFY(rig.engine->ngramReady());
    QCOMPARE(rig.engine->indexedFileCount(), 1);
    QCOMPARE(hitPaths(rig.engine->hybridSearch(QStringLiteral("busyProbe"), 5, {})), QStringList{"a.cpp"});
    QCOMPARE(rig.engine->grepCandidates(QStringLiteral("busyProbe"), false), QSet<QString>{"a.cpp"});
    QVERIFY(rig.engine->grepNarrowing(QStringLiteral("busyProbe"), false).has_value());
    QVERIFY(rig.engine->grepOverlayPaths().isEmpty());
    QVERIFY(rig.engine->ignoreMatcher().ignores(QStringLiteral("node_modules/x.js"), false));
    rig.engine->flush();
    // Symbols and pending changes do not wait for the rebuild.
    IndexSymbol probe;
    // Set by hand, as no language server is attached in this test. It shows that taking in symbols
    // needs nothing the held build is keeping.
    probe.name = QStringLiteral("busyProbe");
    rig.engine->setWorkspaceSymbols({probe});
    QCOMPARE(rig.engine->workspaceSymbols().size(), 1);
    // The change is taken note of and stays pending while the build is held, which the count of 1
    // shows.
    rig.engine->noteFileChanged(root + QStringLiteral("/a.cpp"));
    QCOMPARE(rig.engine->pendingChangeCount(), 1);
    held.release.release();
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->ngramReady(), 10000);
    QVERIFY(!rig.engine->hybridSearch(QStringLiteral("busyProbe"), 5, {}).isEmpty());
    rig.engine->setRebuildHook({});
}

// The semantic search asks for an index on its own thread when none is
// ready: while the first build runs, it takes that build once swapped in,
// never waiting for the build's save nor building a second time.
void TestRetrievalEngine::rebuildAskedFromAQueryThreadTakesTheRunningBuild()
{
    // Two gates stop the first build and the first save in turn. That allows three checks: no
    // index before the build ends, an answer while its save is still held, and a single build when
    // all is done.
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int runningBuildProbe();\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    // Shared by both hooks through a shared pointer that each copies, so a hook still running on
    // another thread keeps the gate alive after the test function has let go of it.
    struct Gate {
        QSemaphore build;
        QSemaphore save;
        std::atomic<int> builds{0};
        std::atomic<bool> saveHeld{false};
    };
    const auto gate = std::make_shared<Gate>();
    // The counter is raised for each build but only the first one waits, so a second build would
    // run through and show up as 2. The time limit lets the thread go on by itself if no token
    // ever comes.
    rig.engine->setRebuildHook([gate] {
        if (gate->builds.fetch_add(1) == 0)
            (void)gate->build.tryAcquire(1, 60000);
    });
    rig.engine->setSaveHook([gate] {
        if (!gate->saveHeld.exchange(true))
            (void)gate->save.tryAcquire(1, 60000);
    });
    // A failed check returns from the function at once. The guard then hands out both tokens
    // before the rig is destroyed, so that the engine's end does not wait on a thread held here.
    const auto unhook = qScopeGuard([&] {
        gate->build.release();
        gate->save.release();
    });
    rig.engine->scheduleRebuild();
    QTRY_VERIFY_WITH_TIMEOUT(gate->builds.load() == 1, 20000);
    QVERIFY(!rig.engine->ngramReady());
    RetrievalEngine *engine = rig.engine.get();
    // Asked while the first build is held and no index is ready, which is the state this test is
    // about. Only after that is the build let go.
    std::future<void> asked = std::async(std::launch::async, [engine] { engine->rebuild(); });
    gate->build.release();
    QTRY_VERIFY_WITH_TIMEOUT(gate->saveHeld.load(), 20000);
    // The zero wait only asks whether the call is done, so the event loop keeps running between
    // tries. The save token has not been given yet, so a finished call proves that it did not wait
    // for the save.
    QTRY_VERIFY_WITH_TIMEOUT(asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 20000);
    QVERIFY(rig.engine->ngramReady());
    QCOMPARE(rig.engine->grepCandidates(QStringLiteral("runningBuildProbe"), false),
             std::optional<QSet<QString>>(QSet<QString>{"a.cpp"}));
    // Checked here and again once the running build has ended, so a second build that starts late
    // is caught too.
    QCOMPARE(gate->builds.load(), 1);
    gate->save.release();
    // The running build's own steps after its save: the watches are set.
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    QCOMPARE(gate->builds.load(), 1);
    rig.engine->setRebuildHook({});
    rig.engine->setSaveHook({});
}

void TestRetrievalEngine::queriesWaitForAnUpdate_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");
    // The save of an earlier change held once encoded, while the update runs.
    QTest::addColumn<bool>("saveHeld");
    // Asked on the engine's own thread rather than another one.
    QTest::addColumn<bool>("onEngineThread");
    // The tree starts with two files and the held update adds c.cpp. An answer from the index
    // before it would be 2 for the count and nothing for the three searches.
    QTest::newRow("file count") << "count" << "3" << false << false;
    QTest::newRow("candidates of a content search") << "candidates" << "c.cpp" << false << false;
    QTest::newRow("narrowing of a content search") << "narrowing" << "c.cpp" << false << false;
    QTest::newRow("hybrid search") << "hybrid" << "c.cpp" << false << false;
    QTest::newRow("file count, a save held") << "count" << "3" << true << false;
    // The file changed before is read too, as every file changed since the build is.
    QTest::newRow("narrowing, a save held") << "narrowing" << "a.cpp,c.cpp" << true << false;
    QTest::newRow("hybrid search, a save held") << "hybrid" << "c.cpp" << true << false;
    QTest::newRow("file count on the engine's thread") << "count" << "3" << false << true;
    QTest::newRow("narrowing on the engine's thread") << "narrowing" << "c.cpp" << false << true;
    QTest::newRow("narrowing on the engine's thread, a save held") << "narrowing" << "a.cpp,c.cpp" << true << true;
}

// A query that meets an update of a changed file waits for it and answers
// from the index updated, never none: a content search told none reads the
// whole tree, one told no files names too few.
void TestRetrievalEngine::queriesWaitForAnUpdate()
{
    QFETCH(QString, query);
    QFETCH(QString, expected);
    QFETCH(bool, saveHeld);
    QFETCH(bool, onEngineThread);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int firstFile();\n"));
    QVERIFY(writeFile(root + QStringLiteral("/b.cpp"), "int secondFile();\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QVERIFY(rig.engine->ngramReady());
    // Held by shared pointers copied into the hook, because a save runs on the engine's threads
    // and may outlast this function's own variables after a failed check.
    const auto saveGate = std::make_shared<QSemaphore>();
    const auto saveHeldNow = std::make_shared<std::atomic<bool>>(false);
    // Taking the hook off before giving the token lets the held save go on without a later one
    // being caught in it.
    const auto unhookSave = qScopeGuard([&] {
        rig.engine->setSaveHook({});
        saveGate->release();
    });
    if (saveHeld) {
        // Set after the build, so the first save it meets is that of the change to a.cpp. Later
        // saves pass because the flag is already set.
        rig.engine->setSaveHook([saveGate, saveHeldNow] {
            if (!saveHeldNow->exchange(true))
                (void)saveGate->tryAcquire(1, 60000);
        });
        // No change is noted by hand here; the engine's own watch has to see the write, which is
        // why the wait below must keep the event loop turning.
        QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int firstFile();\nint firstSaved();\n"));
        QTRY_VERIFY_WITH_TIMEOUT(saveHeldNow->load(), 20000);
    }
    // Made only after the save is held, so that the update it stops is the one for c.cpp and not
    // the earlier one for a.cpp.
    const HeldUpdate heldUpdate(rig.engine.get());
    const auto gate = heldUpdate.gate;
    QVERIFY(writeFile(root + QStringLiteral("/c.cpp"), "int updateProbeWord();\n"));
    QTRY_VERIFY_WITH_TIMEOUT(gate->held.load(), 20000);
    RetrievalEngine *engine = rig.engine.get();
    const QString word = QStringLiteral("updateProbeWord");
    const auto ask = [engine, word, query, gate] {
        // The text stays "no answer" when the engine gives none, which matches no expected value,
        // so a refusal fails instead of looking like an empty result.
        QString got = QStringLiteral("no answer");
        if (query == QLatin1String("count")) {
            got = QString::number(engine->indexedFileCount());
        } else if (query == QLatin1String("candidates")) {
            if (const std::optional<QSet<QString>> paths = engine->grepCandidates(word, false))
                got = QStringList(paths->values()).join(u',');
        } else if (query == QLatin1String("narrowing")) {
            if (const auto narrowing = engine->grepNarrowing(word, false)) {
                QStringList paths = narrowing->readable.values();
                paths.sort();
                got = paths.join(u',');
            }
        } else {
            got = hitPaths(engine->hybridSearch(word, 5, {})).join(u',');
        }
        // The test gives this token only after the query has returned, so it does not itself push
        // the update along while the query waits. The flag checked at the end tells that the query
        // did meet the update.
        gate->open.release();
        return got;
    };
    // On the engine's own thread the call simply blocks. From another thread the test polls, so
    // that the event loop here goes on in case the update needs it.
    QString got;
    if (onEngineThread) {
        got = ask();
    } else {
        std::future<QString> answer = std::async(std::launch::async, ask);
        QTRY_VERIFY_WITH_TIMEOUT(answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 30000);
        got = answer.get();
    }
    QCOMPARE(got, expected);
    QVERIFY(gate->waited.load());
    // The earlier change's save is still held: the query waited for the update alone.
    QCOMPARE(saveHeldNow->load(), saveHeld);
    if (saveHeld)
        QCOMPARE(saveGate->available(), 0);
}

// A local backend that says when it is gone.
class WatchedBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    // The flag belongs to the test and not to the backend, since it is read after the backend has
    // been deleted.
    explicit WatchedBackend(bool *gone)
        : m_gone(gone)
    {
    }
    ~WatchedBackend() override { *m_gone = true; }
    bool isRemote() const override { return false; }

private:
    bool *m_gone;
};

// The rebuild walks and reads through the backend on its own thread: one
// swapped out meanwhile (a remote connection closing) must not be deleted
// under it.
void TestRetrievalEngine::backendSwappedDuringARebuildLivesUntilItEnds()
{
    // The backend is swapped while a build that uses it is held. It must outlive the swap, then go
    // once the build lets it go, and both halves are checked.
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int swapProbe() { return 1; }\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    bool gone = false;
    // Put in place before the build is scheduled, so this is the backend the held build works
    // with.
    rig.workspace.setFileBackend(new WatchedBackend(&gone));

    HeldRebuild held;
    held.install(*rig.engine);
    rig.engine->scheduleRebuild();
    QTRY_VERIFY_WITH_TIMEOUT(held.entered.available() > 0, 10000);
    rig.workspace.setFileBackend(new LocalFileBackend);
    // An object given to deleteLater() goes only when such events are handled. They are forced
    // through here; otherwise the next check could pass merely because the deletion was still
    // waiting in the queue.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QVERIFY(!gone);
    held.release.release();
    rig.engine->setRebuildHook({});
    // Deleted only after the build has ended on its own thread, so this is waited for and not
    // checked at once.
    QTRY_VERIFY_WITH_TIMEOUT(gone, 10000);
}

// A local backend that notes the kernel thread of each read.
class ReadThreadsBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    bool isRemote() const override { return false; }
    FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const override
    {
        {
            // The lock covers the note alone and ends before the read, so reads on several threads
            // still run side by side.
            QMutexLocker lock(&m_mutex);
            // The kernel's number is taken because the test looks the threads up under
            // /proc/self/task, which lists them by it.
            m_threads.insert(qint64(::syscall(SYS_gettid)));
        }
        return ForwardingBackend<LocalFileBackend>::read(path, offset, maxBytes);
    }
    QSet<qint64> threads() const
    {
        QMutexLocker lock(&m_mutex);
        return m_threads;
    }

private:
    // Both members are mutable because read() is const and still has to note its thread.
    mutable QMutex m_mutex;
    mutable QSet<qint64> m_threads;
};

void TestRetrievalEngine::buildThreadsEndWithTheBuild_data()
{
    QTest::addColumn<int>("files");
    QTest::newRow("one file") << 1;
    QTest::newRow("more files than one read-ahead window") << 700;
}

// The threads that read and prepared a build's files hold in their heaps
// what the build freed on them; they end with the build, not a pool's
// idle time later, so an idle window gives that memory back.
void TestRetrievalEngine::buildThreadsEndWithTheBuild()
{
    QFETCH(int, files);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // arg() puts the number in both places marked %1, so file 7 defines threadProbe7 and returns x
    // + 7. No two files have the same text.
    for (int i = 0; i < files; ++i) {
        QVERIFY(writeFile(root + QStringLiteral("/src/f%1.cpp").arg(i),
                          QStringLiteral("int threadProbe%1(int x) {\n  return x + %1;\n}\n").arg(i).toUtf8()));
    }
    Rig rig;
    QVERIFY(rig.open(root));
    // The pointer is kept for asking about the threads afterwards, so the backend must stay the
    // workspace's current one until then.
    auto *backend = new ReadThreadsBackend;
    rig.workspace.setFileBackend(backend);
    rig.engine->rebuild();
    QCOMPARE(rig.engine->indexedFileCount(), files);
    QSet<qint64> others = backend->threads();
    // The build may also read on the thread that called it. That one lives on, so it is taken out
    // before the rest are expected to end.
    others.remove(qint64(::syscall(SYS_gettid)));
    // Names the threads that still exist, so a failure shows their numbers. The check is repeated
    // for up to 10 seconds because a thread can stay listed for a moment after its work is done.
    const auto alive = [&others] {
        QStringList out;
        for (const qint64 tid : std::as_const(others)) {
            if (QFileInfo::exists(QStringLiteral("/proc/self/task/%1").arg(tid)))
                out.append(QString::number(tid));
        }
        return out;
    };
    QTRY_COMPARE_WITH_TIMEOUT(alive(), QStringList(), 10000);
}

void TestRetrievalEngine::hybridRules_data()
{
    // An empty firstPath means that the query must give no hit at all. An empty firstSymbol only
    // means that the symbol of the first hit is not checked.
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("prefixes");
    QTest::addColumn<QString>("firstPath");
    QTest::addColumn<QString>("firstSymbol");
    QTest::addColumn<bool>("onlyPrefixed");

    QTest::newRow("blank query") << "   " << 5 << QStringList{} << "" << "" << false;
    QTest::newRow("limit zero") << "parseConfig" << 0 << QStringList{} << "" << "" << false;
    QTest::newRow("identifier equal to a symbol")
        << "parseConfig" << 5 << QStringList{} << "src/config.cpp" << "parseConfig" << false;
    QTest::newRow("symbol case ignored") << "PARSECONFIG" << 5 << QStringList{} << "src/config.cpp" << "parseConfig"
                                         << false;
    // loader.cpp calls the function but does not define it, and config.cpp would win without the
    // prefix. No symbol is expected, since the best chunk there need not be named after the query.
    QTest::newRow("prefix keeps others out")
        << "parseConfig" << 5 << QStringList{QStringLiteral("tools/")} << "tools/loader.cpp" << "" << true;
    // Every path starts with an empty string, so a plain prefix test would let all files through.
    // The rule is the opposite: a list holding nothing but empty prefixes matches no file.
    QTest::newRow("only empty prefixes") << "parseConfig" << 5 << QStringList{QString()} << "" << "" << false;
    // At this value any sum or product made from the limit would overflow an int, so the row fails
    // if the search sizes its lists that way.
    QTest::newRow("limit at the int maximum") << "parseConfig" << std::numeric_limits<int>::max() << QStringList{}
                                              << "src/config.cpp" << "parseConfig" << false;
    // The file holds these two letters as a word of their own and as the start of a longer one. A
    // query this short must still be looked up and not dropped.
    QTest::newRow("two-letter Persian word") << "\u0633\u0644" << 5 << QStringList{} << "docs/fa.md" << "" << false;
}

void TestRetrievalEngine::hybridRules()
{
    QFETCH(QString, query);
    QFETCH(int, limit);
    QFETCH(QStringList, prefixes);
    QFETCH(QString, firstPath);
    QFETCH(QString, firstSymbol);
    QFETCH(bool, onlyPrefixed);

    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // Of the three files only this one defines parseConfig. The loader names it in a comment and
    // in a call, so both are found by the word and only the symbol sets them apart.
    QVERIFY(writeFile(root + QStringLiteral("/src/config.cpp"),
                      "#include <string>\n\nint parseConfig(const std::string &text) {\n  return int(text.size());\n}\n"));
    QVERIFY(writeFile(root + QStringLiteral("/tools/loader.cpp"),
                      "// calls parseConfig on files\nint loadAll() { return parseConfig(\"x\"); }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/docs/fa.md"), "# \u0633\u0644\u0627\u0645\n\u0633\u0644 \u062f\u0646\u06cc\u0627\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();

    const QList<CodebaseHit> hits = rig.engine->hybridSearch(query, limit, prefixes);
    // The rows for blank, zero-limit and empty-prefix queries end here; the checks below need at
    // least one hit.
    if (firstPath.isEmpty()) {
        QVERIFY(hits.isEmpty());
        return;
    }
    QVERIFY(!hits.isEmpty());
    QVERIFY(hits.size() <= limit);
    QCOMPARE(hits.first().path, firstPath);
    if (!firstSymbol.isEmpty())
        QCOMPARE(hits.first().symbol, firstSymbol);
    // Hits come best first; equal scores may stand side by side, so the test allows them.
    for (qsizetype i = 1; i < hits.size(); ++i)
        QVERIFY(hits.at(i - 1).score >= hits.at(i).score);
    if (onlyPrefixed) {
        for (const CodebaseHit &hit : hits)
            QVERIFY(std::any_of(prefixes.cbegin(), prefixes.cend(), [&](const QString &p) { return hit.path.startsWith(p); }));
    }
}

void TestRetrievalEngine::symbolCache()
{
    // The symbols come from outside the index and can change without a file changing. The test
    // checks when the engine asks for them and how a symbol moves a hit up.
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // Two files that score alike but for the symbol a language server reports in the second.
    QVERIFY(writeFile(root + QStringLiteral("/a/one.txt"), "window value\nwindow value\n"));
    QVERIFY(writeFile(root + QStringLiteral("/b/two.txt"), "window value\nwindow value\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    FakeSymbols symbols;
    rig.engine->setLspManager(&symbols);
    rig.engine->rebuild();
    // The build asks once and gets an empty list, so the engine has no symbols yet even though it
    // did ask.
    QCOMPARE(symbols.requests, 1);
    QVERIFY(rig.engine->workspaceSymbols().isEmpty());

    IndexSymbol symbol;
    symbol.name = QStringLiteral("WindowValueHolder");
    // The path is given both in full and relative to the root, as a hit names files by the
    // relative form.
    symbol.path = root + QStringLiteral("/b/two.txt");
    symbol.relativePath = QStringLiteral("b/two.txt");
    symbol.line = 1;
    // The list is changed before the announcement, because the engine asks again during announce()
    // and gets its answer on the spot.
    symbols.symbols = {symbol};
    symbols.announce();
    QCOMPARE(symbols.requests, 2);
    QCOMPARE(rig.engine->workspaceSymbols().size(), 1);
    const QList<CodebaseHit> hits = rig.engine->hybridSearch(QStringLiteral("window"), 5, {});
    QVERIFY(hits.size() >= 2);
    // The texts of the two files are alike, so the place at the top comes from the symbol whose
    // name holds the word.
    QCOMPARE(hits.first().path, QStringLiteral("b/two.txt"));
    // The boost ignores the prefix test, but the output does not.
    QCOMPARE(hitPaths(rig.engine->hybridSearch(QStringLiteral("window"), 5, {QStringLiteral("a/")})),
             QStringList{QStringLiteral("a/one.txt")});
    rig.engine->setLspManager(nullptr);
}

void TestRetrievalEngine::schedulingCollapses()
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int a;\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    QSignalSpy ready(rig.engine.get(), &RetrievalEngine::indexReady);
    // Two requests in a row before the first has run make one build, so one signal is expected.
    rig.engine->scheduleRebuild();
    rig.engine->scheduleRebuild();
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
    // The signal comes before the build is wholly finished. Waiting for the end keeps the next
    // request from falling into this build.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->rebuildRunning(), 10000);
    // A blocking rebuild from another thread runs after the scheduled one.
    rig.engine->scheduleRebuild();
    // rebuild() blocks its caller, so it is called on a thread of its own while this one keeps
    // handling events. The wait below polls for the same reason.
    QThread *worker = QThread::create([&] { rig.engine->rebuild(); });
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 10000);
    delete worker;
    // At least one more signal must come, but the count is left open, since the worker may find
    // the scheduled build done, running or still to begin.
    QTRY_VERIFY_WITH_TIMEOUT(ready.size() >= 2, 10000);
    QVERIFY(rig.engine->ngramReady());
}

// The save writes with no lock held: a query while it runs still answers.
void TestRetrievalEngine::queryDuringSaveAnswers()
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int savingProbe() { return 1; }\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    // The hook runs on this thread for the first save and on one of the engine's for the second,
    // so the list needs a lock. The two atomics beside it do not.
    QMutex seenLock;
    QStringList seen;
    std::atomic<int> saves{0};
    std::atomic<QThread *> savedOn{nullptr};
    // The search is made from inside the save. If the save held the engine's lock at this point,
    // the query would wait for its own caller and the test would hang here.
    rig.engine->setSaveHook([&] {
        const QStringList hits = hitPaths(rig.engine->hybridSearch(QStringLiteral("savingProbe"), 5, {}));
        QMutexLocker locked(&seenLock);
        seen += hits;
        savedOn.store(QThread::currentThread());
        // Raised last, so once the test sees the new count, the hits and the thread of that save
        // have been written.
        ++saves;
    });
    rig.engine->rebuild();
    // Exactly one save, and already done when rebuild() returns.
    QCOMPARE(saves.load(), 1);
    QCOMPARE(seen, QStringList{"a.cpp"});

    // A changed file is stored the same way, but a query that applies it
    // leaves the writing to the engine's own threads.
    {
        QMutexLocker locked(&seenLock);
        seen.clear();
    }
    // The new file also mentions savingProbe, so the search in the second save's hook finds both
    // files. That shows that the change was in the index before it was stored.
    QVERIFY(writeFile(root + QStringLiteral("/b.cpp"), "int otherProbe() { return savingProbe(); }\n"));
    rig.engine->noteFileChanged(root + QStringLiteral("/b.cpp"));
    rig.engine->flush();
    QCOMPARE(rig.engine->grepCandidates(QStringLiteral("otherProbe"), false),
             std::optional<QSet<QString>>(QSet<QString>{"b.cpp"}));
    // This save comes later on another thread, so it is waited for, unlike the first.
    QTRY_COMPARE_WITH_TIMEOUT(saves.load(), 2, 10000);
    QVERIFY(savedOn.load() != QThread::currentThread());
    {
        QMutexLocker locked(&seenLock);
        QCOMPARE(QSet<QString>(seen.cbegin(), seen.cend()), (QSet<QString>{"a.cpp", "b.cpp"}));
    }
    // The hook refers to local variables of this function, so it is taken off while they still
    // exist.
    rig.engine->setSaveHook({});
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/.vorlex/index/crepe/nogit/index.bin")));
}

void TestRetrievalEngine::changeDuringHeldSaveReachesTheDisk_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("files");
    QTest::newRow("file rewritten") << "rewrite" << "betaRewritten" << 4;
    QTest::newRow("file created") << "create" << "epsilonMade" << 5;
    // The word of a removed file can no longer be looked for, so this row uses a word of a.cpp,
    // which stays. The removal itself shows in the file count of 3.
    QTest::newRow("file removed") << "remove" << "alphaCompute" << 3;
    QTest::newRow("file rewritten and the index rebuilt") << "rebuild" << "betaRewritten" << 4;
}

// A change applied while the save of an earlier one is held is searchable at
// once, and the save after it stores it: a relaunch reads no file again.
void TestRetrievalEngine::changeDuringHeldSaveReachesTheDisk()
{
    QFETCH(QString, change);
    QFETCH(QString, word);
    QFETCH(int, files);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // Each file is dated an hour back as soon as it is written. A fresh time would make the
    // relaunch read the file again, and the expected 0 reads would not hold.
    const auto put = [&](const QString &name, const QByteArray &bytes) {
        return writeFile(root + QLatin1Char('/') + name, bytes) && backdate(root + QLatin1Char('/') + name);
    };
    QVERIFY(put(QStringLiteral("a.cpp"), "int alphaCompute(int x) { return x + 1; }\n"));
    QVERIFY(put(QStringLiteral("b.cpp"), "int betaHelper(int y) { return y * 2; }\n"));
    QVERIFY(put(QStringLiteral("c.cpp"), "int gammaValue() { return 3; }\n"));
    QVERIFY(put(QStringLiteral("d.cpp"), "int deltaValue() { return 4; }\n"));
    struct Gate {
        QSemaphore open;
        std::atomic<int> saves{0};
    };
    const auto gate = std::make_shared<Gate>();
    {
        Rig rig;
        QVERIFY(rig.open(root));
        rig.engine->rebuild();
        // Set after the first build, so the first save counted is the one for c.cpp. It blocks
        // until the token comes, and later ones pass.
        rig.engine->setSaveHook([gate] {
            if (gate->saves.fetch_add(1) == 0)
                gate->open.acquire();
        });
        // Gives a token however the block is left. Without it a failed check would leave the save
        // waiting while the engine is destroyed.
        const auto release = qScopeGuard([&] { gate->open.release(); });
        QVERIFY(put(QStringLiteral("c.cpp"), "int gammaSaved() { return 3; }\n"));
        rig.engine->noteFileChanged(root + QStringLiteral("/c.cpp"));
        rig.engine->flush();
        QTRY_VERIFY_WITH_TIMEOUT(gate->saves.load() == 1, 10000);
        if (change == QLatin1String("rewrite")) {
            QVERIFY(put(QStringLiteral("b.cpp"), "int betaRewritten(int y) { return y * 2; }\n"));
            rig.engine->noteFileChanged(root + QStringLiteral("/b.cpp"));
        } else if (change == QLatin1String("rebuild")) {
            QVERIFY(put(QStringLiteral("b.cpp"), "int betaRewritten(int y) { return y * 2; }\n"));
            rig.engine->rebuild();
        } else if (change == QLatin1String("create")) {
            QVERIFY(put(QStringLiteral("e.cpp"), "int epsilonMade() { return 5; }\n"));
            rig.engine->noteFileChanged(root + QStringLiteral("/e.cpp"));
        } else {
            QVERIFY(QFile::remove(root + QStringLiteral("/d.cpp")));
            rig.engine->noteFileChanged(root + QStringLiteral("/d.cpp"));
        }
        rig.engine->applyPendingOnPool();
        // All three are needed: nothing may wait any more, the word must be known in one file, and
        // the count must fit the change. No answer counts as no file, so the wait goes on.
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->pendingChangeCount() == 0
                                     && rig.engine->grepCandidates(word, false).value_or(QSet<QString>()).size() == 1
                                     && rig.engine->indexedFileCount() == files,
                                 10000);
        // Still 1 shows that the change was applied while the first save was held and that no
        // other save had begun. In the "rebuild" row this also holds after a blocking rebuild has
        // returned.
        QCOMPARE(gate->saves.load(), 1);
        gate->open.release();
        // The held save ends and the next one stores the change.
        QTRY_VERIFY_WITH_TIMEOUT(gate->saves.load() >= 2, 10000);
        rig.engine->setSaveHook({});
    }
    // The rig is gone by now, so the child reads only what was left on disk.
    const ProcessRun run = relaunchFinding(root, word);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    const QStringList fields = QString::fromUtf8(run.out.trimmed()).split(QLatin1Char(' '));
    QCOMPARE(fields.size(), 8);
    // Files read by the relaunch, files indexed, the word found.
    QCOMPARE(fields.at(0), QStringLiteral("0"));
    QCOMPARE(fields.at(1), QString::number(files));
    QCOMPARE(fields.at(3), QStringLiteral("1"));
}

// Changes one after another, each applied while the save of the one before
// may still be encoding its copies, queried from threads meanwhile: each is
// found, the text before it is gone, and the last one is what is stored.
void TestRetrievalEngine::changesWhileSavesEncodeStayApplied()
{
    QTemporaryDir dir;
    QTemporaryDir aside;
    const QString root = QDir(dir.path()).canonicalPath();
    // Written aside, dated back and renamed in: no watch sees it half done.
    const auto put = [&](const QString &name, const QByteArray &bytes) {
        // One name is enough because each file is moved away before the next is written. rename()
        // puts a file in place in one step but works only within a file system, so the two
        // temporary folders must share one.
        const QString temp = aside.path() + QStringLiteral("/next");
        return writeFile(temp, bytes) && backdate(temp)
            && ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(root + QLatin1Char('/') + name).constData())
            == 0;
    };
    // The many files, each with 20 further lines, make the copies that a save encodes large, so
    // that a change can arrive while the encoding is still going on.
    const int fileCount = 3000;
    for (int i = 0; i < fileCount; ++i)
        QVERIFY(put(QStringLiteral("f%1.cpp").arg(i),
                    QStringLiteral("int fileWord%1() { return %1; }\n").arg(i).toUtf8()
                        + QByteArray("int body(int v) { return v * 3 + 7; } // a line to index\n").repeated(20)));
    const int rounds = 30;
    {
        Rig rig;
        QVERIFY(rig.open(root));
        rig.engine->rebuild();
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&, t] {
                while (!stop.load()) {
                    // The three threads ask for files 1, 101 and 201, which are not touched while
                    // the rounds run. The bracket at the end of the word matters: "fileWord1"
                    // would also match fileWord10 and many more.
                    const int other = 1 + t * 100;
                    const std::optional<QSet<QString>> found =
                        rig.engine->grepCandidates(QStringLiteral("fileWord%1(").arg(other), false);
                    // No answer is let pass here; an answer must name exactly the one file.
                    // Anything else is counted and checked once the rounds are over.
                    if (found && *found != QSet<QString>{QStringLiteral("f%1.cpp").arg(other)})
                        ++wrong;
                    (void)rig.engine->grepNarrowing(QStringLiteral("rotWord"), false);
                }
            });
        }
        // A thread object destroyed while it can still be joined ends the program. The guard stops
        // and joins the readers on each way out, before the flag, the vector and the rig go.
        const auto joinAll = qScopeGuard([&] {
            stop.store(true);
            for (std::thread &reader : readers)
                reader.join();
        });
        for (int round = 0; round < rounds; ++round) {
            const QString word = QStringLiteral("rot%1Word").arg(round);
            QVERIFY(put(QStringLiteral("f0.cpp"), QStringLiteral("int %1() { return 0; }\n").arg(word).toUtf8()));
            rig.engine->noteFileChanged(root + QStringLiteral("/f0.cpp"));
            rig.engine->applyPendingOnPool();
            // The word that must be gone: the first text of f0.cpp in round 0, later the word of
            // the round before, so round 3 puts in rot3Word and checks that rot2Word has left.
            const QString before = round == 0 ? QStringLiteral("fileWord0") : QStringLiteral("rot%1Word").arg(round - 1);
            // Polled without a pause, so the next change meets this one's save.
            const auto applied = [&] {
                // The two defaults are chosen so that no answer fails on both sides: an empty set
                // is not f0.cpp, and the made-up "x" is not empty.
                return rig.engine->grepCandidates(word, false).value_or(QSet<QString>())
                    == QSet<QString>{QStringLiteral("f0.cpp")}
                    && rig.engine->grepCandidates(before, false).value_or(QSet<QString>{QStringLiteral("x")}).isEmpty();
            };
            QDeadlineTimer deadline(10000);
            while (!applied() && !deadline.hasExpired())
                QThread::yieldCurrentThread();
            QVERIFY(applied());
        }
        // Read while the readers may still be running; each wrong answer up to this point is in
        // it.
        QCOMPARE(wrong.load(), 0);
        QCOMPARE(rig.engine->indexedFileCount(), fileCount);
    }
    // With 30 rounds this is rot29Word. Finding it with no file read shows that the last change
    // was stored and not just one of those before.
    const QString last = QStringLiteral("rot%1Word").arg(rounds - 1);
    const ProcessRun run = relaunchFinding(root, last);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    const QStringList fields = QString::fromUtf8(run.out.trimmed()).split(QLatin1Char(' '));
    QCOMPARE(fields.size(), 8);
    QCOMPARE(fields.at(0), QStringLiteral("0"));
    QCOMPARE(fields.at(1), QString::number(fileCount));
    QCOMPARE(fields.at(3), QStringLiteral("1"));
}

// A query of thousands of words is searched for by its first distinct words.
void TestRetrievalEngine::longQueryIsCapped()
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/alpha.cpp"), "int alphaCompute(int x) { return x + 1; }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/zebra.cpp"), "int zebraStripes() { return zebraStripes(); }\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();

    // alphaCompute and w1 to w63 make 64 distinct words, and none of the w words stands in a file.
    QStringList first{QStringLiteral("alphaCompute")};
    for (int i = 1; i < 64; ++i)
        first.append(QStringLiteral("w%1").arg(i));
    QStringList words = first;
    // Word 65 is a repeat of the first and the remaining 3935 are all zebraStripes, the 65th
    // distinct word. If it were searched for, zebra.cpp would turn up among the hits.
    words.append(first.first());
    while (words.size() < 4000)
        words.append(QStringLiteral("zebraStripes"));
    const QList<CodebaseHit> capped = rig.engine->hybridSearch(first.join(QLatin1Char(' ')), 10, {});
    const QList<CodebaseHit> full = rig.engine->hybridSearch(words.join(QLatin1Char(' ')), 10, {});
    QVERIFY(!capped.isEmpty());
    QCOMPARE(capped.first().path, QStringLiteral("alpha.cpp"));
    // Same files in the same order and, below, the very same scores: neither the repeated word nor
    // those past the cap may add anything.
    QCOMPARE(hitPaths(full), hitPaths(capped));
    for (qsizetype i = 0; i < full.size(); ++i)
        QCOMPARE(full.at(i).score, capped.at(i).score);
}

void TestRetrievalEngine::relaunchRestoresWithoutReading_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("reads");
    QTest::addColumn<QString>("word");
    QTest::newRow("nothing changed") << "" << 0 << "alphaCompute";
    QTest::newRow("one file rewritten") << "rewrite" << 1 << "gammaRewritten";
    // Only here is b.cpp left with the time it was just written at. Such a fresh stamp cannot be
    // relied on, because another write within the same clock tick would look the same, so one read
    // is expected.
    QTest::newRow("one file written just before the build") << "recent" << 1 << "betaHelper";
    QTest::newRow("one file removed") << "remove" << 0 << "alphaCompute";
    QTest::newRow("binary file beside") << "binary" << 0 << "alphaCompute";
    QTest::newRow("binary file beside rewritten") << "binary rewritten" << 1 << "alphaCompute";
}

// A relaunch in a new process restores the stored index: files whose size
// and time are as they were read are not read again.
void TestRetrievalEngine::relaunchRestoresWithoutReading()
{
    QFETCH(QString, change);
    QFETCH(int, reads);
    QFETCH(QString, word);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const QStringList names{QStringLiteral("a.cpp"), QStringLiteral("b.cpp"), QStringLiteral("c.cpp"),
                            QStringLiteral("d.cpp")};
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int alphaCompute(int x) { return x + 1; }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/b.cpp"), "int betaHelper(int y) { return y * 2; }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/c.cpp"), "int gammaValue() { return 3; }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/d.cpp"), "int deltaValue() { return 4; }\n"));
    // Covers both rows whose name begins with "binary".
    const bool binary = change.startsWith(QLatin1String("binary"));
    if (binary) {
        // The length of 12 keeps the two NUL bytes and what follows them. The literal is split
        // after the hex escape because the E would otherwise count as one of its digits.
        QVERIFY(writeFile(root + QStringLiteral("/blobdata"), QByteArray("\x7f" "ELF\0\0binary", 12)));
        QVERIFY(backdate(root + QStringLiteral("/blobdata")));
    }
    for (const QString &name : names) {
        if (change != QLatin1String("recent") || name != QLatin1String("b.cpp"))
            QVERIFY(backdate(root + QLatin1Char('/') + name));
    }
    QStringList ids;
    {
        Rig rig;
        QVERIFY(rig.open(root));
        rig.engine->rebuild();
        // The binary file is read once too, since its bytes must be seen to tell that it is not
        // text; it then counts among the reads but not among the indexed files.
        QCOMPARE(rig.engine->filesReadByLastRebuild(), binary ? 5 : 4);
        for (const int id : rig.engine->chunkIdsOf(QStringLiteral("a.cpp")))
            ids.append(QString::number(id));
    }
    // The index keeps where each chunk is, not its text again.
    for (QDirIterator it(root + QStringLiteral("/.vorlex"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        QVERIFY2(!readFile(it.next()).contains("return x + 1;"), qPrintable(it.filePath()));
    const QString stateFile = root + QStringLiteral("/.vorlex/index/crepe/nogit/") + IndexStorage::kStateFile;
    // Taken after the rig has closed, so a save made on closing is already in place and a
    // different number later can only come from the relaunch.
    const quint64 stored = inodeOf(stateFile);
    QVERIFY(stored != 0);
    // The number of text files the relaunch must find. Only the removal changes it; the binary
    // file is not counted.
    int files = 4;
    if (change == QLatin1String("rewrite")) {
        QVERIFY(writeFile(root + QStringLiteral("/c.cpp"), "int gammaRewritten() { return 3; }\n"));
    } else if (change == QLatin1String("binary rewritten")) {
        QVERIFY(writeFile(root + QStringLiteral("/blobdata"), QByteArray("\x7f" "ELF\0\0rewritten", 15)));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(root + QStringLiteral("/d.cpp")));
        files = 3;
    }

    // The child's whole line is compared. For "rewrite" it must read 1 4, the ids of a.cpp, then 1
    // 1 0 1 4; for "remove" it is 0 3, the ids, then 1 1 0 0 3. a.cpp is not changed in any row,
    // so its ids must stay.
    const ProcessRun run = relaunchFinding(root, word);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    // No fall-back to a scan, and no file read but those that changed; a file
    // read again holds no more text than one restored.
    QCOMPARE(QString::fromUtf8(run.out.trimmed()),
             QStringLiteral("%1 %2 %3 1 1 0 %1 %2").arg(reads).arg(files).arg(ids.join(QLatin1Char(','))));
    // A relaunch that changed nothing the index holds does not write it again.
    if (change.isEmpty() || change == QLatin1String("binary"))
        QCOMPARE(inodeOf(stateFile), stored);
    // A file with no text is passed over by a relaunch while it stays as it was read.
    if (binary)
        QVERIFY(readFile(stateFile).contains("blobdata"));
}

void TestRetrievalEngine::relaunchSaveAnswersNewAndSurvivesACrash_data()
{
    QTest::addColumn<QString>("mode");
    // Only this mode lets the save finish; the other three end the child within one, each at a
    // different point.
    QTest::newRow("a query made while the relaunch saves") << "query";
    QTest::newRow("killed as the relaunch's save begins") << "hook";
    QTest::newRow("killed while the relaunch's new index is written") << "writing";
    QTest::newRow("killed while the save after a change under the watch is written") << "watched";
}

// A relaunch is searchable before its save ends: a query made during the save
// gets the changed file's new words at once. A save cut short by a kill
// leaves what the next launch reads, or rebuilds, to the same answers.
void TestRetrievalEngine::relaunchSaveAnswersNewAndSurvivesACrash()
{
    QFETCH(QString, mode);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), "int alphaCompute(int x) { return x + 1; }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/b.cpp"), "int betaHelper(int y) { return y * 2; }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/c.cpp"), "int gammaValue() { return 3; }\n"));
    QVERIFY(writeFile(root + QStringLiteral("/d.cpp"), "int deltaValue() { return 4; }\n"));
    for (const char *name : {"/a.cpp", "/b.cpp", "/c.cpp", "/d.cpp"})
        QVERIFY(backdate(root + QString::fromLatin1(name)));
    {
        // The first index is built and stored in a scope of its own, so that it is complete on
        // disk and its engine gone before c.cpp changes.
        Rig rig;
        QVERIFY(rig.open(root));
        rig.engine->rebuild();
    }
    QVERIFY(writeFile(root + QStringLiteral("/c.cpp"), "int gammaRewritten() { return 3; }\n"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_HASH_SEED"));
    const ProcessRun cut =
        runProgramWithEnvironment(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kSaveCutArg), root, mode},
                                  env, 30000);
    QVERIFY2(cut.finished, cut.err.constData());
    if (mode == QLatin1String("query")) {
        // A return code of 0 means that the save was allowed to end after the query. The empty
        // list after "old=" says that gammaValue is known to be gone.
        QCOMPARE(cut.exitCode, 0);
        QCOMPARE(QString::fromUtf8(cut.out.trimmed()), QStringLiteral("new=c.cpp old="));
        return;
    }
    // Only the kill in the save ends with 9. Another code means that the child stopped earlier or
    // never got there, and the next launch would then prove nothing.
    QCOMPARE(cut.exitCode, 9);
    // In the "watched" mode the child wrote c.cpp once more before it died, so the file on disk
    // holds another word by then.
    const ProcessRun next =
        relaunchFinding(root, mode == QLatin1String("watched") ? QStringLiteral("gammaWatched") : QStringLiteral("gammaRewritten"));
    QVERIFY2(next.finished && next.exitCode == 0, next.err.constData());
    // The number of files read, the first field, is left unchecked, because a save cut short may
    // leave more or less to be read again. The answers must be right in either case.
    const QStringList fields = QString::fromUtf8(next.out.trimmed()).split(QLatin1Char(' '));
    QCOMPARE(fields.size(), 8);
    // All four files indexed, the new word found with its line, by the index alone.
    QCOMPARE(fields.at(1), QStringLiteral("4"));
    QCOMPARE(fields.at(3), QStringLiteral("1"));
    QCOMPARE(fields.at(4), QStringLiteral("1"));
    QCOMPARE(fields.at(5), QStringLiteral("0"));
}

void TestRetrievalEngine::changesAfterABuildOrARelaunch_data()
{
    // A step is a verb, a file name without its ending and, for a rename, the new name. Changes
    // joined by "+" are all made on disk before the engine is told of them.
    QTest::addColumn<bool>("relaunched");
    QTest::addColumn<QStringList>("steps");
    for (const bool relaunched : {false, true}) {
        const char *after = relaunched ? "after a relaunch" : "after a build";
        QTest::addRow("one file rewritten %s", after) << relaunched << QStringList{"write a"};
        QTest::addRow("one file removed %s", after) << relaunched << QStringList{"remove b"};
        QTest::addRow("one file renamed %s", after) << relaunched << QStringList{"rename c g"};
        QTest::addRow("one file rewritten twice %s", after) << relaunched << QStringList{"write a", "write a"};
        QTest::addRow("removed and made again %s", after) << relaunched << QStringList{"remove d", "write d"};
        QTest::addRow("five files rewritten at once %s", after)
            << relaunched << QStringList{"write a+write b+write c+write e+write f"};
    }
}

// The build drops the files' text and a relaunch restores none at first: the
// old grams of a changed file are known to no one, yet its old words leave the
// answers, its new ones come in, and a relaunch from what was stored answers
// the same.
void TestRetrievalEngine::changesAfterABuildOrARelaunch()
{
    QFETCH(bool, relaunched);
    QFETCH(QStringList, steps);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // What the files should hold at this moment, by name. Each step changes this map and the tree
    // together, and the expected answers are worked out from it.
    QMap<QString, QString> texts;
    for (const char *name : {"a", "b", "c", "d", "e", "f"}) {
        const QString file = QString::fromLatin1(name) + QStringLiteral(".cpp");
        texts.insert(file, QStringLiteral("int %1FirstWord() { return sharedWord; }\n").arg(QString::fromLatin1(name)));
        QVERIFY(writeFile(root + QLatin1Char('/') + file, texts.value(file).toUtf8()));
        QVERIFY(backdate(root + QLatin1Char('/') + file));
    }
    auto rig = std::make_unique<Rig>();
    QVERIFY(rig->open(root));
    rig->engine->rebuild();
    if (relaunched) {
        // The old engine must be gone, its last save included, before the new one opens the same
        // folder. Assigning the new one directly would have both alive for a moment.
        rig.reset();
        rig = std::make_unique<Rig>();
        QVERIFY(rig->open(root));
        rig->engine->rebuild();
        QCOMPARE(rig->engine->filesReadForIndex(), 0);
    }
    QStringList words{QStringLiteral("sharedWord")};
    // The name g is there although no file begins with it. A renamed file keeps its text, so c.cpp
    // moved to g.cpp still holds cFirstWord, and gFirstWord must stay without a file throughout.
    for (const char *name : {"a", "b", "c", "d", "e", "f", "g"})
        words.append(QString::fromLatin1(name) + QStringLiteral("FirstWord"));
    const auto answers = [&words](RetrievalEngine &engine) {
        engine.flush();
        return candidatesByWord(engine, words);
    };
    // Worked out anew on each call from the map and the word list, both of which grow as the steps
    // go on.
    const auto expected = [&] { return holdersByWord(texts, words); };
    int round = 0;
    for (const QString &step : std::as_const(steps)) {
        QStringList noted;
        for (const QString &change : step.split(QLatin1Char('+'))) {
            const QStringList parts = change.split(QLatin1Char(' '));
            const QString from = parts.at(1) + QStringLiteral(".cpp");
            if (parts.at(0) == QLatin1String("write")) {
                const QString word = QStringLiteral("round%1Word").arg(++round);
                words.append(word);
                // The new text drops sharedWord as well: the first write to a.cpp gives "int
                // round1Word() { return aLate; }". So the file must leave two lists and enter one,
                // and the old words stay in the list to be checked for that.
                texts.insert(from, QStringLiteral("int %1() { return %2; }\n").arg(word, from.left(1) + QStringLiteral("Late")));
                QVERIFY(writeFile(root + QLatin1Char('/') + from, texts.value(from).toUtf8()));
            } else if (parts.at(0) == QLatin1String("remove")) {
                texts.remove(from);
                QVERIFY(QFile::remove(root + QLatin1Char('/') + from));
            } else {
                const QString to = parts.at(2) + QStringLiteral(".cpp");
                texts.insert(to, texts.take(from));
                QVERIFY(QFile::rename(root + QLatin1Char('/') + from, root + QLatin1Char('/') + to));
                // A rename touches two paths, and the engine has to hear of both: one lost its
                // file, the other gained one.
                noted.append(to);
            }
            noted.append(from);
        }
        // Told only after the whole step is on disk, so that changes joined by "+" can be taken in
        // together.
        for (const QString &file : std::as_const(noted))
            rig->engine->noteFileChanged(root + QLatin1Char('/') + file);
        QTRY_COMPARE_WITH_TIMEOUT(answers(*rig->engine), expected(), 10000);
    }
    QCOMPARE(rig->engine->indexedFileCount(), int(texts.size()));
    // Stored and read back by a relaunch, the same answers.
    rig.reset();
    Rig again;
    QVERIFY(again.open(root));
    again.engine->rebuild();
    QTRY_COMPARE_WITH_TIMEOUT(answers(*again.engine), expected(), 10000);
    QCOMPARE(again.engine->indexedFileCount(), int(texts.size()));
}

void TestRetrievalEngine::changesAcrossRelaunches_data()
{
    // The steps are as in the table before, with "*30" after a name for that many writes in a row.
    // "relaunch" closes and opens the program with nothing changed in between.
    QTest::addColumn<QStringList>("steps");
    // "closed ..." changes a file while the program is closed, then relaunches.
    QTest::newRow("rewritten under the watch, relaunched, rewritten again")
        << QStringList{"write a", "relaunch", "write a", "relaunch", "write a", "relaunch"};
    // Paths change hands here: a.cpp moves to g.cpp and b.cpp then takes the name a.cpp. Anything
    // still remembered for the old a.cpp would show up as a wrong answer for the new one.
    QTest::newRow("renamed to a path a changed file left")
        << QStringList{"write a", "rename a g", "rename b a", "relaunch", "rename g b", "relaunch"};
    QTest::newRow("removed and made again across relaunches")
        << QStringList{"remove c", "relaunch", "write c", "relaunch", "write c", "remove c", "write c", "relaunch"};
    QTest::newRow("changed while closed, then under the watch")
        << QStringList{"closed write a", "write a", "write b", "relaunch", "closed remove b", "closed write b",
                       "write d", "relaunch"};
    QTest::newRow("many saves of one file between relaunches")
        << QStringList{"write e*30", "relaunch", "write e*30", "closed write e", "write e*5", "relaunch"};
}

// Through saves, removals, renames and relaunches the answers stay those of
// the files as they are, and each relaunch reads only the files changed
// while the program was closed: what was stored always loads.
void TestRetrievalEngine::changesAcrossRelaunches()
{
    QFETCH(QStringList, steps);
    QTemporaryDir dir;
    // New texts are made here, outside the watched tree, and moved in when their time has been
    // set.
    QTemporaryDir staging;
    QVERIFY(staging.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    QMap<QString, QString> texts;
    QStringList words{QStringLiteral("sharedWord")};
    const QDateTime oneTime = QDateTime::currentDateTime().addSecs(-3600);
    for (const char *name : {"a", "b", "c", "d", "e", "f"}) {
        const QString file = QString::fromLatin1(name) + QStringLiteral(".cpp");
        texts.insert(file, QStringLiteral("int %1FirstWord() { return sharedWord; }\n").arg(QString::fromLatin1(name)));
        words.append(QString::fromLatin1(name) + QStringLiteral("FirstWord"));
        QVERIFY(writeFile(root + QLatin1Char('/') + file, texts.value(file).toUtf8()));
        // All at one time, as unpacked from one archive: a file put in
        // another's place while the program is closed keeps size and time.
        QFile written(root + QLatin1Char('/') + file);
        QVERIFY(written.open(QIODevice::ReadWrite) && written.setFileTime(oneTime, QFileDevice::FileModificationTime));
    }
    auto rig = std::make_unique<Rig>();
    QVERIFY(rig->open(root));
    rig->engine->rebuild();
    // Every file's name ever used: the chunks, keyed by path, follow the files too.
    QStringList names = texts.keys();
    for (const char *name : {"g.cpp"})
        names.append(QString::fromLatin1(name));
    // Adds to each answer whether a path has chunks. The gram lists and the chunks are kept apart,
    // so a removed file could leave one and linger in the other.
    const auto answers = [&words, &names](RetrievalEngine &engine) {
        engine.flush();
        QStringList out = candidatesByWord(engine, words);
        for (const QString &name : std::as_const(names))
            out.append(name + (engine.chunkIdsOf(name).isEmpty() ? QStringLiteral(" no chunks") : QStringLiteral(" chunks")));
        return out;
    };
    const auto expected = [&] {
        QStringList out = holdersByWord(texts, words);
        for (const QString &name : std::as_const(names))
            out.append(name + (texts.contains(name) ? QStringLiteral(" chunks") : QStringLiteral(" no chunks")));
        return out;
    };
    int round = 0;
    // Filled and emptied within each "closed" step, so a plain "relaunch" always finds it empty
    // and expects no file to be read.
    QSet<QString> changedWhileClosed;
    // Used in the failure messages alone; no check depends on it.
    QSet<QString> changedUnderWatch;
    for (const QString &step : std::as_const(steps)) {
        if (step == QLatin1String("relaunch")) {
            rig.reset();
            rig = std::make_unique<Rig>();
            QVERIFY(rig->open(root));
            rig->engine->rebuild();
            // A removed file cannot be read, so only those that still exist count: "closed remove
            // b" expects 0 reads and the "closed write b" after it expects 1.
            int present = 0;
            for (const QString &file : std::as_const(changedWhileClosed))
                present += texts.contains(file) ? 1 : 0;
            // What the index took in under the watch was stored when the
            // program closed, a save still waiting too: only the files
            // changed while it was closed are read again.
            const int read = rig->engine->filesReadByLastRebuild();
            QVERIFY2(read == present, qPrintable(QStringLiteral("%1 read, %2 changed, %3 under the watch")
                                                     .arg(read).arg(present).arg(changedUnderWatch.size())));
            changedWhileClosed.clear();
            changedUnderWatch.clear();
            QTRY_COMPARE_WITH_TIMEOUT(answers(*rig->engine), expected(), 10000);
            continue;
        }
        QStringList parts = step.split(QLatin1Char(' '));
        const bool closed = parts.first() == QLatin1String("closed");
        if (closed) {
            parts.removeFirst();
            // The engine is closed before the file is touched, so that neither its watch nor its
            // last save can take the change in.
            if (rig)
                rig.reset();
        }
        // "e*30" is split into the name and the number of rounds. Without a star the step runs
        // once.
        const QStringList times = parts.at(1).split(QLatin1Char('*'));
        const QString from = times.at(0) + QStringLiteral(".cpp");
        const int count = times.size() > 1 ? times.at(1).toInt() : 1;
        for (int i = 0; i < count; ++i) {
            QStringList noted{from};
            if (parts.at(0) == QLatin1String("write")) {
                const QString word = QStringLiteral("round%1Word").arg(++round);
                words.append(word);
                texts.insert(from, QStringLiteral("int %1() { return sharedWord; }\n").arg(word));
                // Stamped in the past, each write at its own time: a file written
                // in the second of its stamp is read again by a relaunch. Put in
                // place stamped, so that the watch never reads it unstamped.
                const QString staged = staging.filePath(from);
                QVERIFY(writeFile(staged, texts.value(from).toUtf8()));
                {
                    QFile written(staged);
                    QVERIFY(written.open(QIODevice::ReadWrite)
                            && written.setFileTime(QDateTime::currentDateTime().addSecs(-3000 + round),
                                                   QFileDevice::FileModificationTime));
                }
                QVERIFY(::rename(QFile::encodeName(staged).constData(),
                                 QFile::encodeName(root + QLatin1Char('/') + from).constData())
                        == 0);
            } else if (parts.at(0) == QLatin1String("remove")) {
                texts.remove(from);
                QVERIFY(QFile::remove(root + QLatin1Char('/') + from));
            } else {
                const QString to = parts.at(2) + QStringLiteral(".cpp");
                texts.insert(to, texts.take(from));
                QVERIFY(QFile::rename(root + QLatin1Char('/') + from, root + QLatin1Char('/') + to));
                noted.append(to);
            }
            if (closed) {
                // With the program closed there is no engine to tell. The names are kept to work
                // out how many files the next launch has to read.
                for (const QString &file : std::as_const(noted))
                    changedWhileClosed.insert(file);
                continue;
            }
            for (const QString &file : std::as_const(noted)) {
                rig->engine->noteFileChanged(root + QLatin1Char('/') + file);
                if (texts.contains(file))
                    changedUnderWatch.insert(file);
            }
            // Checked after each single write, so in a run of 30 every text must be found and the
            // one before it must be gone.
            QTRY_COMPARE_WITH_TIMEOUT(answers(*rig->engine), expected(), 10000);
        }
        if (closed) {
            rig = std::make_unique<Rig>();
            QVERIFY(rig->open(root));
            rig->engine->rebuild();
            int present = 0;
            for (const QString &file : std::as_const(changedWhileClosed)) {
                present += texts.contains(file) ? 1 : 0;
                changedUnderWatch.remove(file);
            }
            const int read = rig->engine->filesReadByLastRebuild();
            QVERIFY2(read == present, qPrintable(QStringLiteral("%1 read, %2 changed, %3 under the watch")
                                                     .arg(read).arg(present).arg(changedUnderWatch.size())));
            changedWhileClosed.clear();
            changedUnderWatch.clear();
            QTRY_COMPARE_WITH_TIMEOUT(answers(*rig->engine), expected(), 10000);
        }
    }
    QCOMPARE(rig->engine->indexedFileCount(), int(texts.size()));
}

namespace {
// The state file as the version before wrote it: the same but for the inode
// and change time of each stamp, resealed.
QByteArray withoutFileIds(const QByteArray &state)
{
    // Skips the four bytes of the tag, which is written anew below. Everything that is kept is
    // copied as it stands and not encoded again.
    qsizetype at = 4;
    // Reads a number stored seven bits to a byte, lowest first, where a set top bit means that
    // more follows. The bytes AC 02 give 44 plus 2 times 128, which is 300. It moves the position
    // on and stops at the end of the data.
    const auto count = [&] {
        quint64 value = 0;
        for (int shift = 0; at < state.size(); shift += 7) {
            const auto byte = quint8(state.at(at++));
            value |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                break;
        }
        return value;
    };
    QByteArray out = QByteArray("VXS4");
    // Remembers where the number of stamps begins, so that its bytes can be copied unchanged after
    // it has been read.
    const qsizetype countFrom = at;
    const quint64 stamps = count();
    out += state.mid(countFrom, at - countFrom);
    for (quint64 i = 0; i < stamps; ++i) {
        const qsizetype from = at;
        // The count is read first, which moves the position past it, and its value is then added
        // to skip the field it describes. This relies on the right side being evaluated before the
        // left, as C++17 lays down for such assignments.
        at += qsizetype(count());
        at += qsizetype(count());
        // The 17 bytes of fixed size are kept, the 16 after them are left out. A stamp whose two
        // fields are 5 and 3 bytes long, with one byte for each length, gives 27 bytes copied and
        // 16 passed over.
        at += 8 + 8 + 1;
        out += state.mid(from, at - from);
        at += 8 + 8;
    }
    // The last 8 bytes are the old seal, which no longer fits the shortened data, so they are left
    // off.
    out += state.mid(at, state.size() - 8 - at);
    // Hashed over all that was written, the tag included, and added in the machine's own byte
    // order. Without a matching seal the state could not be loaded and the test would only see a
    // build from nothing.
    const quint64 seal = NgramIndex::hashBytes(out.constData(), out.size());
    out.append(reinterpret_cast<const char *>(&seal), 8);
    return out;
}
} // namespace

void TestRetrievalEngine::replacedWhileClosedIsReadAgain_data()
{
    // What is done to the tree while the program is closed, and how many
    // files the relaunch must read.
    QTest::addColumn<QString>("change");
    // A count too high means needless reading, one too low a replaced file that went unnoticed.
    // The relaunch is checked for the exact number in each row.
    QTest::addColumn<int>("reads");
    QTest::addColumn<bool>("storedByOlderVersion");
    QTest::newRow("nothing changed") << "none" << 0 << false;
    QTest::newRow("two of one size and time swapped through a third name") << "swap" << 2 << false;
    QTest::newRow("moved onto one of the same size and time") << "move" << 1 << false;
    QTest::newRow("copied over keeping its time, same inode") << "copy" << 1 << false;
    // Its change time moves: read again, which costs one read and no miss.
    QTest::newRow("mode changed only, read again") << "chmod" << 1 << false;
    QTest::newRow("stored by the older version, nothing changed") << "none" << 0 << true;
    QTest::newRow("stored by the older version, then swapped after a save") << "swap after save" << 2 << true;
    QTest::newRow("a binary file replaced by text of its size and time") << "binary after save" << 1 << false;
    QTest::newRow("stored by the older version, a binary file replaced by text after a save")
        << "binary after save" << 1 << true;
}

// Files of one size and one time (unpacked from one archive) put in each
// other's place while the program is closed: the relaunch reads those and
// only those, and answers as rg does on the tree.
void TestRetrievalEngine::replacedWhileClosedIsReadAgain()
{
    QFETCH(QString, change);
    QFETCH(int, reads);
    QFETCH(bool, storedByOlderVersion);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    const QDateTime oneTime = QDateTime::currentDateTime().addSecs(-3600);
    // The three words are equally long, so their files have one size as well as one time. Size and
    // time therefore cannot tell them apart when they change places.
    const QStringList words{QStringLiteral("alphaWordQ"), QStringLiteral("bravoWordQ"), QStringLiteral("charlWordQ")};
    const auto fileOf = [&root](const QString &name) { return root + QLatin1Char('/') + name; };
    // Sets the one time shared by all files. The system's change time moves on with it, so this is
    // done before the index takes its stamp.
    const auto stampWithOneTime = [&](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadWrite) && file.setFileTime(oneTime, QFileDevice::FileModificationTime);
    };
    for (const QString &word : words) {
        const QString name = word.left(1) + QStringLiteral(".cpp");
        QVERIFY(writeFile(fileOf(name), QStringLiteral("int %1() { return 1; }\n").arg(word).toUtf8()));
        QVERIFY(stampWithOneTime(fileOf(name)));
    }
    // A file of no text, and text of its size and time from outside the tree.
    const QByteArray zuluText("int zuluWordQ() { return 1; }\n");
    const bool withBinary = change == QLatin1String("binary after save");
    if (withBinary) {
        // As many NUL bytes as the text that later takes its place, so that neither size nor
        // modification time gives the exchange away.
        QVERIFY(writeFile(fileOf(QStringLiteral("z.cpp")), QByteArray(zuluText.size(), '\0')));
        QVERIFY(stampWithOneTime(fileOf(QStringLiteral("z.cpp"))));
    }
    // zuluWordQ is asked for in all rows. Where no file holds it, the engine has to answer with an
    // empty list, as ripgrep does.
    const QStringList checked = words + QStringList{QStringLiteral("zuluWordQ")};
    const QString stateFile = root + QStringLiteral("/.vorlex/index/crepe/nogit/") + IndexStorage::kStateFile;
    // One full run of the program over the tree; the rig is destroyed on return, which closes it.
    // An empty string means that all is as expected. Otherwise it names the differences, such as
    // "2 read; alphaWordQ a.cpp where rg lists b.cpp".
    const auto relaunch = [&](int expectedReads) {
        Rig rig;
        if (!rig.open(root))
            return QStringLiteral("not opened");
        rig.engine->rebuild();
        // Pending changes are taken in first, so that the answers compared below are for the tree
        // as it is now.
        rig.engine->flush();
        QStringList out;
        if (rig.engine->filesReadByLastRebuild() != expectedReads)
            out.append(QStringLiteral("%1 read").arg(rig.engine->filesReadByLastRebuild()));
        for (const QString &word : checked) {
            const std::optional<QSet<QString>> found = rig.engine->grepCandidates(word, false);
            QStringList engine = found ? QStringList(found->cbegin(), found->cend()) : QStringList{QStringLiteral("busy")};
            engine.sort();
            QStringList rg;
            for (const QByteArray &name :
                 filesListedBy(QStringLiteral("rg"), {QStringLiteral("--no-config"), QStringLiteral("-l0"), word,
                                                      QStringLiteral(".")},
                               root, QByteArray()))
                rg.append(QString::fromUtf8(name));
            if (engine != rg)
                out.append(word + QLatin1Char(' ') + engine.join(QLatin1Char(',')) + QStringLiteral(" where rg lists ")
                           + rg.join(QLatin1Char(',')));
        }
        return out.join(QLatin1String("; "));
    };
    // The first run has nothing stored, so it reads every file, the binary one included.
    QCOMPARE(relaunch(withBinary ? 4 : 3), QString());
    QVERIFY(QFileInfo::exists(stateFile));
    if (storedByOlderVersion) {
        // The state is rewritten between two runs, while no engine has the folder open.
        const std::optional<QByteArray> state = IndexStorage::readStateFile(stateFile);
        QVERIFY(state);
        const QByteArray older = withoutFileIds(*state);
        // Decoded once before it is put in place: this shows that the older form still loads with
        // all its stamps. Otherwise a rejected file would look like a mere rebuild.
        const std::optional<IndexStorage::StoredState> decoded = IndexStorage::decodeState(older);
        QVERIFY(decoded);
        QCOMPARE(decoded->stamps.size(), withBinary ? 4 : 3);
        QCOMPARE(decoded->stamps.first().inode, quint64(0));
        QVERIFY(writeFile(stateFile, older));
    }
    // The third name is needed because QFile::rename does not replace an existing file. Afterwards
    // a.cpp holds the text of b.cpp and the other way round, each with the size and time that the
    // path had before.
    const auto swap = [&] {
        return QFile::rename(fileOf(QStringLiteral("a.cpp")), fileOf(QStringLiteral("t.cpp")))
            && QFile::rename(fileOf(QStringLiteral("b.cpp")), fileOf(QStringLiteral("a.cpp")))
            && QFile::rename(fileOf(QStringLiteral("t.cpp")), fileOf(QStringLiteral("b.cpp")));
    };
    if (change == QLatin1String("swap")) {
        QVERIFY(swap());
    } else if (change == QLatin1String("swap after save")) {
        // Stamps of the older version are compared as before: a relaunch over
        // them reads nothing, and the next save holds the files' own.
        QCOMPARE(relaunch(0), QString());
        // The number is one digit longer than before, so the size gives this change away although
        // the time is set back. Its one read brings about the save that stores full stamps for the
        // other files too.
        QVERIFY(writeFile(fileOf(QStringLiteral("c.cpp")), "int charlWordQ() { return 22; }\n"));
        QVERIFY(stampWithOneTime(fileOf(QStringLiteral("c.cpp"))));
        QCOMPARE(relaunch(1), QString());
        QVERIFY(swap());
    } else if (withBinary) {
        QCOMPARE(relaunch(0), QString());
        QVERIFY(writeFile(fileOf(QStringLiteral("c.cpp")), "int charlWordQ() { return 22; }\n"));
        QVERIFY(stampWithOneTime(fileOf(QStringLiteral("c.cpp"))));
        QCOMPARE(relaunch(1), QString());
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString text = outside.path() + QStringLiteral("/z.cpp");
        // Made and stamped in a folder outside the tree, then moved over the binary file. The path
        // keeps its size and time but now leads to another file.
        QVERIFY(writeFile(text, zuluText));
        QVERIFY(stampWithOneTime(text));
        QVERIFY(::rename(QFile::encodeName(text).constData(), QFile::encodeName(fileOf(QStringLiteral("z.cpp"))).constData())
                == 0);
    } else if (change == QLatin1String("move")) {
        // The system's rename() replaces its target, unlike QFile::rename. b.cpp is gone
        // afterwards and a.cpp holds its text, so there is one file to read.
        QVERIFY(::rename(QFile::encodeName(fileOf(QStringLiteral("b.cpp"))).constData(),
                         QFile::encodeName(fileOf(QStringLiteral("a.cpp"))).constData())
                == 0);
    } else if (change == QLatin1String("copy")) {
        // cp writes into the existing file and -p gives it the time of the source. The two
        // comparisons make sure that inode and modification time really stayed as they were, so
        // that only the change time is left to tell.
        const quint64 inode = inodeOf(fileOf(QStringLiteral("a.cpp")));
        QProcess cp;
        cp.start(QStringLiteral("cp"), {QStringLiteral("-p"), fileOf(QStringLiteral("b.cpp")), fileOf(QStringLiteral("a.cpp"))});
        QVERIFY(cp.waitForFinished(30000) && cp.exitCode() == 0);
        QCOMPARE(inodeOf(fileOf(QStringLiteral("a.cpp"))), inode);
        QCOMPARE(QFileInfo(fileOf(QStringLiteral("a.cpp"))).lastModified(), oneTime);
    } else if (change == QLatin1String("chmod")) {
        // Touches neither the text nor its size or modification time; the change time alone moves.
        QVERIFY(QFile::setPermissions(fileOf(QStringLiteral("a.cpp")), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    QCOMPARE(relaunch(reads), QString());
    // What was read is stored: the next relaunch reads nothing.
    QCOMPARE(relaunch(0), QString());
}

void TestRetrievalEngine::indexAtDestructionIsStored_data()
{
    QTest::addColumn<QString>("moment");
    // Files the next launch reads again: only changes never taken in.
    QTest::addColumn<int>("reread");
    QTest::newRow("change applied, its save not begun") << "applied" << 0;
    QTest::newRow("change pending, not taken in") << "pending" << 1;
    QTest::newRow("change applied while a save of another runs") << "saving" << 0;
    QTest::newRow("change read by a rebuild still running") << "rebuilding" << 0;
}

// What the index was told before the engine goes is stored when it goes: the
// next launch reads again only the changes it never took in, and answers
// for the changed words as ripgrep does.
void TestRetrievalEngine::indexAtDestructionIsStored()
{
    QFETCH(QString, moment);
    QFETCH(int, reread);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // Dated back so that a read at the next launch can only come from a change the index did not
    // take in, and not from a stamp that is too fresh.
    const auto put = [&](const QString &name, const QByteArray &bytes) {
        return writeFile(root + QLatin1Char('/') + name, bytes) && backdate(root + QLatin1Char('/') + name);
    };
    QVERIFY(put(QStringLiteral("a.cpp"), "int alphaBefore() { return 1; }\n"));
    QVERIFY(put(QStringLiteral("b.cpp"), "int betaBefore() { return 2; }\n"));
    QVERIFY(put(QStringLiteral("c.cpp"), "int gammaKept() { return 3; }\n"));
    Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QCOMPARE(rig.engine->indexedFileCount(), 3);
    const QString a = root + QStringLiteral("/a.cpp");
    const QByteArray changed = "int alphaAfterQuit(int x) { return x + 10; }\n";
    // Shared by pointer with the hook, which may still run on one of the engine's threads while
    // the engine is being destroyed.
    auto saves = std::make_shared<std::atomic<int>>(0);
    auto saveHeld = std::make_shared<QSemaphore>();
    auto saveGo = std::make_shared<QSemaphore>();
    HeldRebuild held;
    if (moment == QLatin1String("applied")) {
        QVERIFY(put(QStringLiteral("a.cpp"), changed));
        rig.engine->noteFileChanged(a);
        // Applies the change to the index. In the "applied" row the engine is then destroyed
        // directly, so storing the change is left to its end.
        rig.engine->flushPending();
    } else if (moment == QLatin1String("pending")) {
        QVERIFY(put(QStringLiteral("a.cpp"), changed));
        rig.engine->noteFileChanged(a);
    } else if (moment == QLatin1String("saving")) {
        // The first save is held; the second change is applied meanwhile.
        rig.engine->setSaveHook([saves, saveHeld, saveGo] {
            // The first save reports that it has begun and waits for its token; later ones pass.
            // The test can then apply the second change knowing that this save cannot contain it.
            if (saves->fetch_add(1) == 0) {
                saveHeld->release();
                saveGo->acquire();
            }
        });
        QVERIFY(put(QStringLiteral("b.cpp"), "int betaWhileSaving(int y) { return y * 2; }\n"));
        rig.engine->noteFileChanged(root + QStringLiteral("/b.cpp"));
        rig.engine->flush();
        QVERIFY(saveHeld->tryAcquire(1, 10000));
        QVERIFY(put(QStringLiteral("a.cpp"), changed));
        rig.engine->noteFileChanged(a);
        rig.engine->flushPending();
        // Let go just before the engine is destroyed, so the held save and the end of the engine
        // overlap.
        saveGo->release();
    } else {
        held.install(*rig.engine);
        QVERIFY(put(QStringLiteral("a.cpp"), changed));
        rig.engine->scheduleRebuild();
        // The hook is reached after the walk, so the build has already read the changed file while
        // its index is not yet in use. The token follows at once, and the engine is destroyed
        // while the build finishes.
        QTRY_VERIFY_WITH_TIMEOUT(held.entered.available() > 0, 10000);
        held.release.release();
    }
    // The moment under test: the engine goes with its work in the state set up above. The restart
    // then opens the same folder from what was stored.
    rig.engine.reset();
    rig.restart();
    rig.engine->rebuild();
    QCOMPARE(rig.engine->filesReadByLastRebuild(), reread);
    // Which of these words exist depends on the row: betaWhileSaving stands in a file only in
    // "saving", where betaBefore is gone. The expected files are therefore asked of ripgrep and
    // not written down here.
    for (const char *word : {"alphaAfterQuit", "alphaBefore", "betaBefore", "betaWhileSaving", "gammaKept"}) {
        const QString text = QString::fromLatin1(word);
        const std::optional<QSet<QString>> found = rig.engine->grepCandidates(text, false);
        // An answer must be there before it is compared; no answer fails with the word as its
        // message.
        QVERIFY2(found, word);
        QCOMPARE(*found, filesHolding(root, text));
    }
}

// The two child modes are looked for first, since the test runner would take their flags for its
// own. The environment is isolated before the application object is made in each of the three
// paths, so that a child and its parent start out alike.
VORLEX_TEST_ENTRY
{
    if (argc == 4 && qstrcmp(argv[1], kSaveCutArg) == 0) {
        // The child was given the root by its parent and works on that folder; the result of the
        // mode becomes the exit code that the parent checks.
        TestEnv::isolate();
        QCoreApplication app(argc, argv);
        return relaunchSaveCut(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    if (argc == 4 && qstrcmp(argv[1], kRelaunchArg) == 0) {
        TestEnv::isolate();
        QCoreApplication app(argc, argv);
        return relaunch(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestRetrievalEngine tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_retrievalengine.moc"
