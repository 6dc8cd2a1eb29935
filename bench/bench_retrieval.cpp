// The retrieval engine on a generated tree of 12000 source files: a cold
// build (nothing stored), a warm restart (everything stored, nothing
// changed), the time from writing a file to finding its new text by hybrid
// search, and hybrid queries; beside ripgrep reading the same tree.
//
//   bench_retrieval <files> [rounds=3]
//   bench_retrieval [tree folder | generated]
//
// The second form, the default (on /usr/include when present), measures the
// index against its figures on a copy of a real tree, or of a generated
// header tree of 150 MB: cold build time and peak memory, the index's size on
// disk beside the text it holds, a relaunch with nothing changed beside the
// walk alone, and the time from saving a file to finding it by content
// search while queries go on.

#include "bench/benchtiming.h"
#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QSaveFile>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// Files of two functions each, named by their number, over shared words.
void generate(const QString &root, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString dir = root + QStringLiteral("/pkg%1/mod%2").arg(i / 1000).arg((i / 50) % 20);
        if (i % 50 == 0)
            QDir().mkpath(dir);
        const QByteArray n = QByteArray::number(i);
        writeFile(dir + QStringLiteral("/unit%1.cpp").arg(i),
                  "#include <vector>\n\n// Parses the request payload and validates the session token.\n"
                  "int computeValue" + n + "(const std::vector<int> &items) {\n"
                  "    int total = 0;\n    for (int item : items)\n        total += item * " + n + ";\n"
                  "    return total;\n}\n\nclass RequestHandler" + n + " {\npublic:\n"
                  "    bool validateSession(int token) const { return token > " + n + "; }\n};\n");
    }
}

struct Engine {
    EventBus bus;
    WorkspaceService workspace{&bus};
    CodebaseIndex bm25{&workspace};
    RetrievalEngine engine;
    explicit Engine(const QString &root)
    {
        workspace.open(root);
        engine.setCodebaseIndex(&bm25);
        engine.setWorkspace(&workspace);
    }
};

// Runs `rg` with `args` in `dir`; the number of output lines, or -1.
qsizetype ripgrep(const QStringList &args, const QString &dir)
{
    if (QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty())
        return -1;
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("rg"), args + QStringList{QStringLiteral(".")});
    process.closeWriteChannel();
    // Exit 1 is a search that found nothing; 2 an error.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() > 1)
        return -1;
    return process.readAllStandardOutput().count('\n');
}

// Set by a row whose runs failed or answered wrongly: the bench then exits
// non-zero.
bool gWrong = false;

void row(const char *name, double ms, const QString &note = QString())
{
    gWrong = gWrong || ms < 0;
    if (ms < 0)
        std::printf("%-48s %10s\n", name, "n/a (a run failed or answered wrongly)");
    else
        std::printf("%-48s %10.1f %s\n", name, ms, qPrintable(note));
}

void figure(const char *name, double value, const char *unit, const QString &goal)
{
    std::printf("%-48s %10.1f %-3s %s\n", name, value, unit, qPrintable(goal));
}

// The engine's own walk of the tree, reading nothing: files it would index.
double walkMs(Engine &e, const QString &root, qsizetype *files)
{
    IgnoreMatcher ignore = e.engine.ignoreMatcher();
    const FileTreeWalk::Options options{RetrievalEngine::kMaxFiles, RetrievalEngine::kMaxDirectories, true, false};
    QElapsedTimer clock;
    clock.start();
    qsizetype count = 0;
    FileTreeWalk::walkEach(e.workspace.fileBackend(), root, &ignore, options, [&](FileTreeWalk::Entry &entry) {
        if (entry.isFile && CodebaseIndex::isIndexableFile(entry.relativePath))
            ++count;
        return true;
    });
    *files = count;
    return clock.nsecsElapsed() / 1e6;
}

// Bytes of the files the index holds: indexable, small enough and text.
qint64 indexableTextBytes(const QString &root)
{
    qint64 total = 0;
    const QDir base(root);
    for (QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QFileInfo info = it.nextFileInfo();
        const QString rel = base.relativeFilePath(info.filePath());
        if (rel.startsWith(QLatin1String(".vorlex/")) || info.isSymLink() || info.size() > RetrievalEngine::kMaxFileBytes
            || !CodebaseIndex::isIndexableFile(rel))
            continue;
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            if (!bytes.isEmpty() && CodebaseIndex::isTextContent(bytes))
                total += bytes.size();
        }
    }
    return total;
}

// Headers of some size from the middle of the tree: a look into every list
// for a file cost more the further its id fell from the lists' ends.
QStringList middleHeaders(const QString &root, int count)
{
    QStringList headers;
    for (QDirIterator it(root, {QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        const qint64 size = QFileInfo(path).size();
        if (!path.contains(QLatin1String("/.vorlex/")) && !path.contains(QLatin1String("/zzbench/")) && size >= 8192
            && size <= RetrievalEngine::kMaxFileBytes)
            headers.append(path);
    }
    headers.sort();
    return headers.mid(std::max<qsizetype>(0, headers.size() / 2 - count / 2), count);
}

// A line added to each file, all noted and applied at once on this thread
// (no watch's wait), then found by content search: the cost of the changes
// alone. -1 when one is not found.
double applyChangesMs(Engine &e, const QString &root, const QStringList &absPaths, const QString &token)
{
    // The save after the change before is over by then: while it holds
    // shared copies, a change copies every table first.
    QEventLoop settle;
    QTimer::singleShot(8000, &settle, &QEventLoop::quit);
    settle.exec();
    for (const QString &absPath : absPaths) {
        QFile file(absPath);
        if (!file.open(QIODevice::Append) || file.write(QStringLiteral("\nint %1(void);\n").arg(token).toUtf8()) <= 0)
            return -1;
    }
    QElapsedTimer clock;
    clock.start();
    for (const QString &absPath : absPaths)
        e.engine.noteFileChanged(absPath);
    // A flush gives way to an update already running: asked again until the
    // changes are in. The watch's own note of the writes may still be pending
    // then: applying them again is not these changes' cost.
    for (int flushes = 1;; ++flushes) {
        e.engine.flush();
        const auto hits = e.engine.grepCandidates(token, false);
        if (hits
            && std::all_of(absPaths.cbegin(), absPaths.cend(),
                           [&](const QString &path) { return hits->contains(QDir(root).relativeFilePath(path)); })) {
            std::fprintf(stderr, "%s: %d flushes, %.1f ms\n", qPrintable(token), flushes, clock.nsecsElapsed() / 1e6);
            return clock.nsecsElapsed() / 1e6;
        }
        if (clock.elapsed() > 20000)
            return -1;
        QCoreApplication::processEvents();
    }
}

constexpr int kBatch = 12;

// One file changed, then a batch of them at once, each batch file with a line of its own.
void changeFigures(const char *one, const char *batch, Engine &e, const QString &root, const QStringList &files,
                   const QString &token)
{
    const double oneMs = applyChangesMs(e, root, files.mid(0, 1), token + QStringLiteral("One"));
    const double batchMs = applyChangesMs(e, root, files, token + QStringLiteral("Batch"));
    gWrong = gWrong || oneMs < 0 || batchMs < 0 || files.size() != kBatch;
    const QString rel = files.isEmpty() ? QString() : QDir(root).relativeFilePath(files.first());
    figure(one, oneMs, "ms",
           oneMs < 0 ? QStringLiteral("never found in 20 s")
                     : QStringLiteral("no goal (%1, %2 KB)")
                           .arg(rel)
                           .arg(QFileInfo(files.first()).size() / 1024));
    figure(batch, batchMs, "ms",
           batchMs < 0 ? QStringLiteral("never found in 20 s")
                       : QStringLiteral("<= %1x the one file's = %2 ms: %3x of it (files of 8 KB and more)")
                             .arg(files.size())
                             .arg(files.size() * oneMs, 0, 'f', 0)
                             .arg(batchMs / std::max(1.0, files.size() * oneMs), 0, 'f', 2));
}

// A relaunch of a stored index in this process, which started for it alone.
int runRelaunch(const QString &root, double unchangedMs = -1, double readingMs = 0)
{
    Engine e(root);
    qsizetype walked = 0;
    const double walk = walkMs(e, root, &walked);
    QElapsedTimer clock;
    // The index is searchable once it is swapped in, when queries see its
    // files; a changed one is then copied, encoded and stored with no lock
    // held, queries answering meanwhile. Both relaunches are timed to the
    // swap, so the save of the changed one is not counted as its relaunch.
    std::atomic<qint64> swappedAtNs{-1};
    std::atomic<bool> watching{true};
    clock.start();
    std::thread swapWatch([&] {
        while (watching.load() && e.engine.indexedFileCount() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (e.engine.indexedFileCount() > 0)
            swappedAtNs.store(clock.nsecsElapsed());
    });
    e.engine.rebuild();
    const double whole = clock.nsecsElapsed() / 1e6;
    watching.store(false);
    swapWatch.join();
    const double relaunch = swappedAtNs.load() >= 0 ? swappedAtNs.load() / 1e6 : whole;
    std::fprintf(stderr, "relaunch-ms=%.1f\n", relaunch);
    if (unchangedMs >= 0) {
        const int read = e.engine.filesReadByLastRebuild();
        const double goal = 2 * unchangedMs + readingMs;
        figure("relaunch after files changed while closed", relaunch, "ms",
               QStringLiteral("<= 2x the unchanged relaunch + their reading = %1 ms: %2x of it (%3 read; searchable then, stored again by %4 ms)")
                   .arg(goal, 0, 'f', 0)
                   .arg(relaunch / std::max(1.0, goal), 0, 'f', 2)
                   .arg(read)
                   .arg(whole, 0, 'f', 0));
        return 0;
    }
    figure("walk alone (engine's walk, no reads)", walk, "ms", QStringLiteral("%1 files").arg(walked));
    figure("relaunch in a new process, nothing changed", relaunch, "ms",
           QStringLiteral("<= 1000 ms + walk = %1 ms (%2 files indexed, %3 read)")
               .arg(1000 + walk, 0, 'f', 0)
               .arg(e.engine.indexedFileCount())
               .arg(e.engine.filesReadByLastRebuild()));
    // Searchable at once; the chunks' text and BM25 documents come back from the files after.
    while (e.engine.doclessFileCount() > 0)
        QThread::msleep(5);
    figure("relaunch until chunk text and BM25 are back", clock.nsecsElapsed() / 1e6, "ms",
           QStringLiteral("(in the background, %1 BM25 documents)").arg(e.bm25.documentCount()));
    const double before = BenchTree::residentMb();
    QThread::msleep(2000);
    figure("resident memory after the relaunch", BenchTree::residentMb(), "MB",
           QStringLiteral("(%1 MB right after; the index held, nothing of it read)").arg(before, 0, 'f', 0));
    figure("files read for the index since the relaunch", e.engine.filesReadForIndex(), "",
           QStringLiteral("0 but those changed"));
    return 0;
}

int runTreeFigures(const QString &what)
{
    QTemporaryDir temp;
    const QString root = BenchTree::prepareTree(what, temp);
    const QString own = root + QStringLiteral("/zzbench");
    QDir().mkpath(own);
    writeFile(own + QStringLiteral("/stable.h"), "int stableBenchMarkerWord(void);\n");
    writeFile(own + QStringLiteral("/changed.h"), "int changedBenchFile(void);\n");
    const qint64 text = indexableTextBytes(root);
    const double before = BenchTree::peakResidentMb();
    std::printf("tree %s: %.1f MB of indexable text; peak memory before the build %.0f MB\n\n", qPrintable(root),
                text / 1e6, before);
    std::printf("%-48s %10s     %s\n", "figure", "measured", "goal");

    const QString changed = own + QStringLiteral("/changed.h");
    const QString changedRel = QStringLiteral("zzbench/changed.h");
    QElapsedTimer clock;
    int indexed = 0;
    {
        Engine e(root);
        clock.start();
        e.engine.rebuild();
        indexed = e.engine.indexedFileCount();
        figure("cold build (nothing stored)", clock.elapsed() / 1000.0, "s",
               QStringLiteral("<= 30 s for 150 MB (%1 files indexed)").arg(indexed));
        // The build and its save are over: what stays is the index and what the heap kept of them.
        figure("resident memory after the build and its save", BenchTree::residentMb(), "MB",
               QStringLiteral("(the index held; compare the relaunch's figure)"));
    }
    figure("peak resident memory (VmHWM) after the build", BenchTree::peakResidentMb(), "MB",
           QStringLiteral("<= 1024 MB"));
    const qint64 disk = BenchTree::folderBytes(root + QStringLiteral("/.vorlex"));
    figure("index on disk", disk / 1e6, "MB",
           QStringLiteral("<= 1x the indexed text: %1x of %2 MB").arg(double(disk) / text, 0, 'f', 2).arg(text / 1e6, 0, 'f', 1));

    // The relaunch runs in a new process, as a user's does: nothing of this
    // process's engine (caches, hashing state) may help it.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--relaunch"), root});
    if (!child.waitForFinished(1800000) || child.exitCode() != 0) {
        std::fprintf(stderr, "the relaunch process failed\n");
        return 1;
    }
    std::printf("%s", child.readAllStandardOutput().constData());
    const QByteArray unchanged = child.readAllStandardError();
    const qsizetype at = unchanged.lastIndexOf("relaunch-ms=");
    const double unchangedMs = at >= 0 ? unchanged.mid(at + 12).trimmed().toDouble() : -1;

    // A branch switch while the program was closed: 200 files changed, then a relaunch.
    {
        constexpr int kChanged = 200;
        int touched = 0;
        // Their reading: the same files, copied into a tree of their own and built cold.
        QTemporaryDir alone;
        QDirIterator it(root, {QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
        while (touched < kChanged && it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (file.open(QIODevice::Append) && file.write("\n// changed while closed\n") > 0) {
                file.close();
                QFile::copy(path, alone.filePath(QStringLiteral("f%1.h").arg(touched)));
                ++touched;
            }
        }
        double readingMs = 0;
        {
            Engine few(alone.path());
            QElapsedTimer reading;
            reading.start();
            few.engine.rebuild();
            readingMs = reading.nsecsElapsed() / 1e6;
        }
        figure("their reading: a cold build of the changed files alone", readingMs, "ms",
               QStringLiteral("(%1 files, with the save of their index)").arg(touched));
        QProcess again;
        again.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--relaunch-changed"), root, QString::number(unchangedMs), QString::number(readingMs)});
        if (!again.waitForFinished(1800000) || again.exitCode() != 0) {
            std::fprintf(stderr, "the relaunch after changes failed\n");
            return 1;
        }
        std::printf("%s", again.readAllStandardOutput().constData());
    }

    auto owned = std::make_unique<Engine>(root);
    Engine &e = *owned;
    e.engine.rebuild();
    const QStringList edited = middleHeaders(root, kBatch);
    changeFigures("one file changed after a relaunch, applied", "12 files changed at once after a relaunch, applied",
                  e, root, edited, QStringLiteral("afterRelaunch"));
    const qsizetype rgFiles = ripgrep({QStringLiteral("-l"), QStringLiteral("-F"), QStringLiteral("stableBenchMarkerWord")}, root);
    clock.restart();
    ripgrep({QStringLiteral("-l"), QStringLiteral("-F"), QStringLiteral("stableBenchMarkerWord")}, root);
    std::printf("%-48s %10.1f ms  (%lld files)\n", "rg -l -F over the tree, for scale", clock.nsecsElapsed() / 1e6,
                static_cast<long long>(rgFiles));

    // Save a file the way editors do (truncate and write in place, or write a
    // temporary file beside it and rename it over) and find its new text by
    // content search through the index; only the engine's own watches see it.
    // Hybrid queries for another file go on all the while on a thread of their
    // own, as the agent's tools ask from theirs, so the event loop that serves
    // the watches is the application's; the content search's narrowing is
    // asked between polls, as an index-mode search asks it.
    const QString stableRel = QStringLiteral("zzbench/stable.h");
    QCoreApplication::processEvents();
    std::atomic<bool> asking{true};
    std::atomic<int> hybridAsked{0}, emptyHybrid{0};
    std::atomic<qint64> slowestHybridMs{0};
    std::thread hybridQueries([&] {
        while (asking.load()) {
            QElapsedTimer took;
            took.start();
            if (e.engine.hybridSearch(QStringLiteral("stableBenchMarkerWord"), 5, {}).isEmpty())
                ++emptyHybrid;
            ++hybridAsked;
            slowestHybridMs.store(std::max(slowestHybridMs.load(), took.elapsed()));
        }
    });
    int asked = 0, emptyGrep = 0, busyGrep = 0, failedSaves = 0;
    const auto saveRounds = [&](bool throughTemporary, int firstRound) {
        double worst = 0;
        int missed = 0;
        for (int round = firstRound; round < firstRound + 3; ++round) {
            const QString token = QStringLiteral("savedBenchToken%1").arg(round);
            const QByteArray text = QStringLiteral("int %1(void);\n").arg(token).toUtf8();
            if (throughTemporary) {
                QSaveFile save(changed);
                if (!save.open(QIODevice::WriteOnly) || save.write(text) != text.size() || !save.commit()) {
                    std::fprintf(stderr, "save through a temporary file failed\n");
                    ++failedSaves;
                }
            } else {
                writeFile(changed, text);
            }
            clock.restart();
            bool found = false;
            QEventLoop loop;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                ++asked;
                const auto stable = e.engine.grepNarrowing(QStringLiteral("stableBenchMarkerWord"), false);
                if (!stable)
                    ++busyGrep;
                else if (!stable->readable.contains(stableRel))
                    ++emptyGrep;
                const auto hits = e.engine.grepCandidates(token, false);
                if (hits && hits->contains(changedRel)) {
                    found = true;
                    loop.quit();
                } else if (clock.elapsed() > 20000) {
                    loop.quit();
                }
            });
            poll.start(2);
            loop.exec();
            if (!found)
                ++missed;
            worst = std::max(worst, clock.nsecsElapsed() / 1e6);
        }
        return std::pair<double, int>{worst, missed};
    };
    const auto inPlace = saveRounds(false, 1);
    const auto renamed = saveRounds(true, 4);
    asking.store(false);
    hybridQueries.join();
    const auto never = [](int missed) {
        return missed ? QStringLiteral(" (%1 never found in 20 s)").arg(missed) : QString();
    };
    figure("save in place to searchable (worst of 3)", inPlace.first, "ms",
           QStringLiteral("<= 1000 ms%1").arg(never(inPlace.second)));
    figure("save through a temporary file to searchable", renamed.first, "ms",
           QStringLiteral("<= 1000 ms, worst of 3%1").arg(never(renamed.second)));
    std::printf("%-48s %10d     %s\n", "queries meanwhile answered empty", emptyHybrid.load() + emptyGrep,
                qPrintable(QStringLiteral("0 of %1 (hybrid %2 of %3, slowest %4 ms; content %5 of %6)")
                               .arg(hybridAsked.load() + asked)
                               .arg(emptyHybrid.load())
                               .arg(hybridAsked.load())
                               .arg(slowestHybridMs.load())
                               .arg(emptyGrep)
                               .arg(asked)));
    std::printf("%-48s %10d     0 of %d (a busy lock would read the whole tree)\n",
                "content searches that found the index busy", busyGrep, asked);
    owned.reset();
    // Last, as it writes a file the relaunches would read again: a cold
    // build drops the files' text, so the old grams of a changed one are not held.
    {
        QDir(root + QStringLiteral("/.vorlex")).removeRecursively();
        Engine built(root);
        built.engine.rebuild();
        changeFigures("one file changed after a cold build, applied",
                      "12 files changed at once after a cold build, applied", built, root, edited,
                      QStringLiteral("afterBuild"));
    }
    // A save never found, a query answered empty or a failed save is a wrong
    // answer, whatever the times.
    if (inPlace.second + renamed.second + emptyHybrid.load() + emptyGrep + failedSaves != 0 || rgFiles != 1 || gWrong) {
        std::printf("FAILED: %d saves never found, %d queries answered empty, %d saves failed, rg found the stable "
                    "file in %lld files\n",
                    inPlace.second + renamed.second, emptyHybrid.load() + emptyGrep, failedSaves,
                    static_cast<long long>(rgFiles));
        return 1;
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 3 && qstrcmp(argv[1], "--relaunch") == 0)
        return runRelaunch(QString::fromLocal8Bit(argv[2]));
    if (argc == 5 && qstrcmp(argv[1], "--relaunch-changed") == 0)
        return runRelaunch(QString::fromLocal8Bit(argv[2]), std::max(0.0, atof(argv[3])), std::max(0.0, atof(argv[4])));
    if (argc < 2 || atoi(argv[1]) <= 0)
        return runTreeFigures(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString());
    const int files = argc > 1 ? std::max(1, atoi(argv[1])) : 12000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    generate(root, files);
    std::printf("tree: %d files of C++ under %s\n\n%-48s %10s\n", files, qPrintable(root), "step", "best ms");

    const double cold = BenchTiming::bestMs(rounds, [&] {
        QDir(root + QStringLiteral("/.vorlex")).removeRecursively();
        Engine e(root);
        e.engine.rebuild();
        return e.engine.indexedFileCount() == files;
    });
    row("cold build (nothing stored)", cold);
    const double warm = BenchTiming::bestMs(rounds, [&] {
        Engine e(root);
        e.engine.rebuild();
        return e.engine.indexedFileCount() == files;
    });
    row("warm restart (stored, unchanged)", warm);
    const double rgRead = BenchTiming::bestMs(rounds, [&] {
        return ripgrep({QStringLiteral("-c"), QStringLiteral("total")}, root) == files;
    });
    row("rg -c over the same tree (reads every file)", rgRead);

    Engine e(root);
    e.engine.rebuild();
    int serial = 0;
    const double writeToSearch = BenchTiming::bestMs(rounds, [&] {
        const QString token = QStringLiteral("freshlyWrittenToken%1").arg(++serial);
        const QString path = root + QStringLiteral("/pkg0/mod0/unit7.cpp");
        QElapsedTimer clock;
        writeFile(path, QStringLiteral("int %1() { return 1; }\n").arg(token).toUtf8());
        e.workspace.fileBackend()->emitEntryChanged(path);
        clock.start();
        QEventLoop loop;
        QTimer poll;
        bool found = false;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            const QList<CodebaseHit> hits = e.engine.hybridSearch(token, 5, {});
            if (!hits.isEmpty() && hits.first().snippet.contains(token)) {
                found = true;
                loop.quit();
            } else if (clock.elapsed() > 20000) {
                loop.quit();
            }
        });
        poll.start(2);
        loop.exec();
        return found;
    });
    row("write to search (280 ms quiet time included)", writeToSearch);

    const QStringList queries{QStringLiteral("computeValue4711"), QStringLiteral("validate session token"),
                              QStringLiteral("RequestHandler"), QStringLiteral("parse request payload")};
    const int perRound = 20;
    for (const QString &query : queries) {
        const double ms = BenchTiming::bestMs(rounds, [&] {
            bool any = true;
            for (int i = 0; i < perRound; ++i)
                any = !e.engine.hybridSearch(query, 25, {}).isEmpty() && any;
            return any;
        });
        const QString label = QStringLiteral("hybridSearch \"%1\" (per query)").arg(query);
        row(qPrintable(label), ms < 0 ? ms : ms / perRound);
    }
    // A pasted page as a query.
    QStringList page;
    for (int i = 0; i < 4000; ++i)
        page.append(QStringLiteral("word%1").arg(i % 1500));
    page.first() = QStringLiteral("validateSession");
    const double longQuery = BenchTiming::bestMs(1, [&] { return !e.engine.hybridSearch(page.join(u' '), 25, {}).isEmpty(); });
    row("hybridSearch of a 4000-word query", longQuery);

    // Queries while a changed file is applied and stored on another thread.
    int asked = 0;
    int answered = 0;
    const double changeSave = BenchTiming::bestMs(1, [&] {
        const QString path = root + QStringLiteral("/pkg0/mod0/unit8.cpp");
        writeFile(path, "int changedAgain() { return 2; }\n");
        e.engine.noteFileChanged(path);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            e.engine.flush();
            done.store(true);
        });
        while (!done.load()) {
            ++asked;
            if (!e.engine.hybridSearch(QStringLiteral("RequestHandler"), 25, {}).isEmpty())
                ++answered;
        }
        worker.join();
        // A query answered empty while the change is stored is a wrong answer.
        return answered == asked;
    });
    row("one change applied and saved", changeSave,
        QStringLiteral("(queries meanwhile: %1 of %2 answered)").arg(answered).arg(asked));

    // Unit 4711 is there only in a tree of more files than that.
    const qsizetype holding = files > 4711 ? 1 : 0;
    const double rgQuery = BenchTiming::bestMs(rounds, [&] {
        return ripgrep({QStringLiteral("-l"), QStringLiteral("computeValue4711\\b")}, root) == holding;
    });
    row("rg -l computeValue4711 (per query)", rgQuery);
    if (gWrong) {
        std::printf("FAILED: a row above failed or answered wrongly\n");
        return 1;
    }
    return 0;
}
