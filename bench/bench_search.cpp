// Times WorkspaceSearch::grep through its three local engines (ripgrep, the
// built-in walk and the index-narrowed scan) beside `rg --json`, and
// findFiles beside `rg --files -g`, on a generated repository or on a copy
// of a source tree.
//
//   bench_search [file-count | tree folder | generated] [rounds=3] [ripgrep]
//
// "ripgrep" leaves out the built-in engines and their index build.
//
// A number generates a repository of that many files, about 12 a folder
// (60000 files: about 5000 folders, past the index's file and watch caps); a
// folder is copied and searched; "generated" writes a header tree of 150 MB.
// With no argument the tree is /usr/include when present.
//
// The built-in engines run in a child copy of this program with ripgrep off
// PATH, since the ripgrep location is fixed once per process.

#include "bench/benchindex.h"
#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace BenchTree;

namespace {
// A text found nowhere, a rare one found in a few files, and a common one
// whose hits pass the search's limit of 2000 (rg prints all of them).
const QStringList kQueries{QStringLiteral("qqzzabsentword"), QStringLiteral("pthread_spin_trylock"),
                           QStringLiteral("return")};
// A name of the generated repository, and of a header tree.
const QString kPattern = QStringLiteral("**/file7.cpp");
const QString kTreePattern = QStringLiteral("**/pthread.h");
// Two legs timed for a ratio of close times run at least this many times
// the rounds, and more while both together took under kPairBudgetMs.
constexpr int kPairRoundsFactor = 3;
constexpr double kPairBudgetMs = 3000;
constexpr int kMostPairRounds = 200;

// `fileCount` kept files pkgA/[modB/[partC/]]fileF.<kind>, 6 to 18 (12 on
// average) in every kept folder, 9 parts a module and 10 modules a package;
// beside them what every engine leaves out (ignore files at the root and in
// every package, a log in every folder, generated/ in every module and
// node_modules/ in every package). Its own layout, not the shared one: that
// one holds about 37 files a folder, so no count of files reaches the
// index's cap on watched folders. Answers the number of kept folders.
int generateWideRepository(const QString &root, int fileCount)
{
    std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
    static const char *const kinds[] = {"cpp", "h", "py", "md", "json", "ts"};
    const QByteArray content = "#include <vector>\nint value() { return 42; }\n// nothing to see here\n";
    touch(root + QStringLiteral("/.gitignore"), "build/\n*.log\nnode_modules/\n");
    int made = 0;
    int folders = 0;
    const auto fill = [&](const QString &dir) {
        QDir().mkpath(dir);
        const int perFolder = 6 + (folders * 7) % 13;
        for (int f = 0; f < perFolder && made < fileCount; ++f, ++made)
            touch(dir + QStringLiteral("/file%1.%2").arg(f).arg(QLatin1String(kinds[(f + folders) % 6])), content);
        touch(dir + QStringLiteral("/run.log"), content);
        ++folders;
    };
    for (int a = 0; made < fileCount; ++a) {
        const QString top = root + QStringLiteral("/pkg%1").arg(a);
        fill(top);
        touch(top + QStringLiteral("/.gitignore"), "generated/\n");
        for (int b = 0; b < 10 && made < fileCount; ++b) {
            const QString module = top + QStringLiteral("/mod%1").arg(b);
            fill(module);
            for (int c = 0; c < 9 && made < fileCount; ++c)
                fill(module + QStringLiteral("/part%1").arg(c));
            QDir().mkpath(module + QStringLiteral("/generated"));
            for (int f = 0; f < 20; ++f)
                touch(module + QStringLiteral("/generated/gen%1.cpp").arg(f), content);
        }
        QDir().mkpath(top + QStringLiteral("/node_modules/lib"));
        for (int f = 0; f < 50; ++f)
            touch(top + QStringLiteral("/node_modules/lib/dep%1.js").arg(f), content);
    }
    QProcess::execute(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), root});
    return folders;
}

qsizetype grepOnce(WorkspaceService &workspace, const QString &text)
{
    WorkspaceGrepQuery query;
    query.query = text;
    query.max_results = 2000;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&workspace).grep(query, {});
    return outcome.ok ? outcome.files_scanned : -1;
}

// Times `a` and `b` in turn, which goes first swapped each round, so that
// both see the same load and neither always follows the other. Answers the
// median of the rounds' ratios a / b (0 when a leg failed).
double timePair(Timing &a, const std::function<qsizetype()> &runA, Timing &b, const std::function<qsizetype()> &runB,
                int rounds)
{
    QList<double> ratios;
    double spentMs = 0;
    for (int round = 0; a.available && b.available && round < kMostPairRounds
         && (round < rounds * kPairRoundsFactor || spentMs < kPairBudgetMs);
         ++round) {
        const qsizetype before = a.samplesMs.size();
        if (round % 2 == 0) {
            timeIt(a, 1, runA);
            timeIt(b, 1, runB);
        } else {
            timeIt(b, 1, runB);
            timeIt(a, 1, runA);
        }
        if (a.samplesMs.size() == before + 1 && b.samplesMs.size() == before + 1) {
            ratios.append(a.samplesMs.constLast() / std::max(1e-6, b.samplesMs.constLast()));
            spentMs += a.samplesMs.constLast() + b.samplesMs.constLast();
        }
    }
    if (ratios.isEmpty() || !a.available || !b.available)
        return 0;
    std::sort(ratios.begin(), ratios.end());
    return ratios.at(ratios.size() / 2);
}

// The hits, in order, and whether the list was cut.
QStringList answerOf(WorkspaceService &workspace, const QString &text)
{
    WorkspaceGrepQuery query;
    query.query = text;
    query.max_results = 2000;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&workspace).grep(query, {});
    QStringList answer{QStringLiteral("ok %1 truncated %2").arg(outcome.ok).arg(outcome.truncated)};
    for (const WorkspaceSearchHit &hit : outcome.matches)
        answer.append(hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':') + hit.snippet);
    return answer;
}

// Lines rg prints, or -1 when it fails: exit 1 is a search that found
// nothing, 2 and above (or no normal end) an error.
qsizetype rgLines(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(program, args);
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() > 1)
        return -1;
    return process.readAllStandardOutput().count('\n');
}

// The rows that ran nothing or failed, by name: a failed run is no figure.
bool allRan(std::initializer_list<const Timing *> timings, QStringList *failed)
{
    bool ran = true;
    for (const Timing *t : timings) {
        if (!t->available) {
            failed->append(t->name);
            ran = false;
        }
    }
    return ran;
}

// Child side: prints "<walk|index> <query number> <best ms> <files>".
int runScanChild(const QString &root, int rounds, const QString &findPattern)
{
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok)
        return 1;
    BenchIndex::ReadyIndex ready(workspace);
    const bool trusted = ready.build();
    std::fprintf(stderr, "watches %s after %lld ms\n", trusted ? "trusted" : "NOT trusted",
                 static_cast<long long>(ready.waitedMs));
    bool sameAnswers = true;
    // Index mode in turn with the walk (the index set aside for it), so that
    // both see the same load: two close legs need more rounds to part.
    for (qsizetype q = 0; q < kQueries.size(); ++q) {
        Timing walk{QStringLiteral("walk")};
        Timing index{QStringLiteral("index")};
        const double median = timePair(
            index, [&] { return grepOnce(workspace, kQueries.at(q)); }, walk,
            [&] {
                workspace.setRetrievalEngine(nullptr);
                const qsizetype files = grepOnce(workspace, kQueries.at(q));
                workspace.setRetrievalEngine(&ready.engine);
                return files;
            },
            rounds);
        workspace.setRetrievalEngine(nullptr);
        const QStringList without = answerOf(workspace, kQueries.at(q));
        workspace.setRetrievalEngine(&ready.engine);
        if (answerOf(workspace, kQueries.at(q)) != without) {
            std::fprintf(stderr, "'%s': index mode answers otherwise than the walk\n", qPrintable(kQueries.at(q)));
            sameAnswers = false;
        }
        std::printf("walk %lld %.3f %lld\nindex %lld %.3f %lld\npair %lld %.4f %lld\n", static_cast<long long>(q),
                    walk.available ? walk.bestMs : -1.0, static_cast<long long>(walk.files),
                    static_cast<long long>(q), index.available ? index.bestMs : -1.0,
                    static_cast<long long>(index.files), static_cast<long long>(q), median,
                    static_cast<long long>(index.samplesMs.size()));
    }
    // File find as the window and the tools ask it once the index is built,
    // in turn with the index set aside (the engine alive for both, as a user
    // has it), so that both see the same load and the same engine at work;
    // before the saves below, whose index saves would take a core from both.
    const auto findOnce = [&]() -> qsizetype {
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&workspace).findFiles({findPattern, QString(), 10000}, {});
        return outcome.ok ? outcome.count : -1;
    };
    Timing find{QStringLiteral("find")};
    Timing findAside{QStringLiteral("find, index set aside")};
    const double findMedian = timePair(find, findOnce, findAside, [&] {
        workspace.setRetrievalEngine(nullptr);
        const qsizetype files = findOnce();
        workspace.setRetrievalEngine(&ready.engine);
        return files;
    }, rounds);
    std::printf("find 0 %.3f %lld\nfindaside 0 %.3f %lld\nfindpair 0 %.4f %lld\n", find.available ? find.bestMs : -1.0,
                static_cast<long long>(find.files), findAside.available ? findAside.bestMs : -1.0,
                static_cast<long long>(findAside.files), findMedian, static_cast<long long>(find.samplesMs.size()));
    // Saves through a temporary file (as editors save) while the rare query
    // runs 50 to 200 ms after each: no search may wait on the index's own
    // save, read the whole tree again, or answer otherwise than before; and
    // the saved text must turn up in a search.
    {
        const QString saved = root + QStringLiteral("/zz_saved_bench.txt");
        const QStringList before = answerOf(workspace, kQueries.at(1));
        double slowest = 0;
        qsizetype mostFiles = 0;
        bool right = true;
        for (int round = 0; round < 6 && right; ++round) {
            const QString token = QStringLiteral("savedBenchToken%1").arg(round);
            QSaveFile save(saved);
            const QByteArray text = QStringLiteral("int %1;\n").arg(token).toUtf8();
            right = save.open(QIODevice::WriteOnly) && save.write(text) == text.size() && save.commit();
            QElapsedTimer since;
            since.start();
            for (const int delay : {50, 100, 150, 200}) {
                while (since.elapsed() < delay)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                WorkspaceGrepQuery query;
                query.query = kQueries.at(1);
                query.max_results = 2000;
                QElapsedTimer took;
                took.start();
                const WorkspaceSearchOutcome outcome = WorkspaceSearch(&workspace).grep(query, {});
                slowest = std::max(slowest, double(took.nsecsElapsed()) / 1e6);
                mostFiles = std::max(mostFiles, qsizetype(outcome.files_scanned));
                QStringList answer{QStringLiteral("ok %1 truncated %2").arg(outcome.ok).arg(outcome.truncated)};
                for (const WorkspaceSearchHit &hit : outcome.matches)
                    answer.append(hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':')
                                  + hit.snippet);
                right = right && answer == before;
            }
            bool found = false;
            while (right && !found && since.elapsed() < 20000) {
                const QStringList hits = answerOf(workspace, token);
                found = hits.size() == 2 && hits.at(1).startsWith(QStringLiteral("zz_saved_bench.txt:1:"));
                if (!found)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            right = right && found;
        }
        QFile::remove(saved);
        std::printf("save 1 %.3f %lld\n", right ? slowest : -1.0, static_cast<long long>(mostFiles));
    }
    return sameAnswers ? 0 : 1;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 4 && args.at(1) == QLatin1String("--scan-child"))
        return runScanChild(args.at(2), args.at(3).toInt(), args.at(4));
    const QString what = args.size() > 1 ? args.at(1) : QString();
    bool isCount = false;
    const int fileCount = what.toInt(&isCount);
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 3;
    const bool ripgrepOnly = args.size() > 3 && args.at(3) == QLatin1String("ripgrep");

    QTemporaryDir temp;
    QString root;
    if (isCount) {
        root = QDir(temp.path()).canonicalPath();
        const int folders = generateWideRepository(root, fileCount);
        std::printf("%d files in %d folders (the index's caps: %d files, %d watched folders)\n", fileCount, folders,
                    RetrievalEngine::kMaxFiles, RetrievalEngine::kMaxDirectories);
    } else {
        root = prepareTree(what, temp);
    }

    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::printf("could not open the workspace\n");
        return 1;
    }
    const QString rgProgram = findRipgrepBinary();

    QList<Timing> viaRipgrep, viaWalk, viaIndex, rgJson, rgSameArgs;
    for (const QString &text : kQueries) {
        viaRipgrep.append(Timing{QStringLiteral("grep (ripgrep engine)")});
        // The engine's own ripgrep command line: what the search asks of
        // ripgrep (the walk's folder excludes, the size cap) against what the
        // engine adds around it.
        rgSameArgs.append(Timing{QStringLiteral("rg, the engine's arguments")});
        viaWalk.append(Timing{QStringLiteral("grep (built-in walk)")});
        viaIndex.append(Timing{QStringLiteral("grep (index mode, once indexed)")});
        rgJson.append(Timing{QStringLiteral("rg --json -i -F '%1'").arg(text)});
        viaWalk.last().available = viaIndex.last().available = false;
        if (rgProgram.isEmpty())
            viaRipgrep.last().available = rgJson.last().available = rgSameArgs.last().available = false;
    }

    // The built-in engines, from a child without ripgrep (git stays reachable).
    QTemporaryDir bin;
    QFile::link(QStandardPaths::findExecutable(QStringLiteral("git")), bin.path() + QStringLiteral("/git"));
    QProcess child;
    if (ripgrepOnly)
        std::printf("built-in engines left out\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!ripgrepOnly) {
        child.start(app.applicationFilePath(), {QStringLiteral("--scan-child"), root, QString::number(rounds),
                                                isCount ? kPattern : kTreePattern});
        child.waitForFinished(3600000);
    }
    Timing findIndexed{QStringLiteral("findFiles (index ready)")};
    findIndexed.available = false;
    Timing findAside{QStringLiteral("findFiles (index set aside)")};
    findAside.available = false;
    // Of the two timed in turn: the median of the rounds' ratios.
    double findMedian = 0;
    int findRounds = 0;
    Timing afterSave{QStringLiteral("index mode, 50-200 ms after a save")};
    afterSave.available = false;
    // Of index mode and the walk timed in turn: the median of the rounds' ratios.
    QList<double> pairMedian(kQueries.size(), 0);
    QList<int> pairRounds(kQueries.size(), 0);
    const QByteArray childOutput = ripgrepOnly ? QByteArray() : child.readAllStandardOutput();
    for (const QByteArray &line : childOutput.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        const int q = parts.size() == 4 ? parts.at(1).toInt() : -1;
        if (q < 0 || q >= kQueries.size())
            continue;
        if (parts.at(0) == "pair") {
            pairMedian[q] = parts.at(2).toDouble();
            pairRounds[q] = parts.at(3).toInt();
            continue;
        }
        if (parts.at(0) == "findpair") {
            findMedian = parts.at(2).toDouble();
            findRounds = parts.at(3).toInt();
            continue;
        }
        Timing &t = parts.at(0) == "walk"        ? viaWalk[q]
                    : parts.at(0) == "find"      ? findIndexed
                    : parts.at(0) == "findaside" ? findAside
                    : parts.at(0) == "save" ? afterSave
                                            : viaIndex[q];
        // The child prints -1 for a row whose runs failed.
        t.bestMs = parts.at(2).toDouble();
        t.available = t.bestMs >= 0;
        t.files = parts.at(3).toLongLong();
    }

    // Rows that failed: the bench exits non-zero when any did.
    QStringList failed;
    if (rgProgram.isEmpty())
        failed.append(QStringLiteral("rg: not found"));
    if (!ripgrepOnly && (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0))
        failed.append(QStringLiteral("the built-in engines' child process"));
    for (qsizetype q = 0; q < kQueries.size(); ++q) {
        // In turn, so that both see the same load on the machine.
        timeInTurn({{&viaRipgrep[q], [&] { return grepOnce(workspace, kQueries.at(q)); }},
                    {&rgJson[q],
                     [&]() -> qsizetype {
                         // A path, or ripgrep reads standard input.
                         return rgLines(rgProgram,
                                        {QStringLiteral("--json"), QStringLiteral("-i"), QStringLiteral("-F"),
                                         kQueries.at(q), QStringLiteral(".")},
                                        root);
                     }},
                    {&rgSameArgs[q],
                     [&]() -> qsizetype {
                         QStringList args{QStringLiteral("--json"), QStringLiteral("--line-number"),
                                          QStringLiteral("--no-heading"), QStringLiteral("--max-columns"),
                                          QStringLiteral("500"), QStringLiteral("--max-columns-preview"),
                                          QStringLiteral("--max-count"), QStringLiteral("2001"),
                                          QStringLiteral("--color"), QStringLiteral("never"),
                                          QStringLiteral("--no-config"), QStringLiteral("--max-filesize"),
                                          QStringLiteral("2M"), QStringLiteral("-i"), QStringLiteral("-F")};
                         for (const QString &glob : ripgrepDefaultExcludeGlobs())
                             args << QStringLiteral("--glob") << glob;
                         args << QStringLiteral("-e") << kQueries.at(q) << QStringLiteral("--") << root;
                         return rgLines(rgProgram, args, root);
                     }}},
                   rounds);
        std::printf("\ncontent search '%s' in %s (files = files read; rg: output lines)\n", qPrintable(kQueries.at(q)),
                    qPrintable(root));
        const double reference = rgJson.at(q).bestMs;
        printTable({&viaRipgrep.at(q), &rgSameArgs.at(q), &viaWalk.at(q), &viaIndex.at(q), &rgJson.at(q)},
                   [&](const Timing &t) { return t.bestMs / reference; });
        allRan({&viaRipgrep.at(q), &rgSameArgs.at(q), &rgJson.at(q)}, &failed);
        if (!ripgrepOnly)
            allRan({&viaWalk.at(q), &viaIndex.at(q)}, &failed);
        std::printf("goals: ripgrep engine <= 1.2x, built-in walk <= 3x, index mode <= 0.2x\n");
        if (!ripgrepOnly && viaWalk.at(q).available && viaIndex.at(q).available)
            std::printf("built-in index mode / built-in walk, in turn, no rg: best %.3fx (%.1f / %.1f ms), median of "
                        "%d rounds' ratios %.3fx; goal <= 1.0x\n",
                        viaIndex.at(q).bestMs / viaWalk.at(q).bestMs, viaIndex.at(q).bestMs, viaWalk.at(q).bestMs,
                        pairRounds.at(q), pairMedian.at(q));
    }
    if (!ripgrepOnly) {
        std::printf("\nbuilt-in index mode, '%s' 50-200 ms after each of 6 saves through a temporary file\n",
                    qPrintable(kQueries.at(1)));
        if (!allRan({&afterSave}, &failed)) {
            std::printf("  failed: an answer changed, a save failed or the saved text was not found in 20 s\n");
        } else {
            std::printf("  slowest %.1f ms (%.2fx the same search with no save), at most %lld files read (the whole "
                        "tree: %lld)\n",
                        afterSave.bestMs, afterSave.bestMs / std::max(0.001, viaIndex.at(1).bestMs),
                        static_cast<long long>(afterSave.files), static_cast<long long>(viaWalk.at(1).files));
            std::printf("goal: no search waits on the index's save (before: 1.5-2.1 s) or reads the whole tree\n");
        }
    }

    // The ripgrep engine once the index is ready, beside itself without: the
    // index must never make it slower, past the index's caps too.
    if (!rgProgram.isEmpty()) {
        BenchIndex::ReadyIndex ready(workspace);
        const bool trusted = ready.build();
        // The write watch is set whole at once; the folder watch fills in paced batches.
        qsizetype folders = 1;
        qsizetype watchedFolders = ready.engine.writeWatches(root) ? 1 : 0;
        for (QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString dir = it.next();
            if (dir.contains(QLatin1String("/.git")))
                continue;
            ++folders;
            watchedFolders += ready.engine.writeWatches(dir) ? 1 : 0;
        }
        std::printf("\nwith the index ready (watches %s, %d files indexed, %lld of the tree's %lld folders watched)\n",
                    trusted ? "trusted" : "NOT trusted", ready.engine.indexedFileCount(),
                    static_cast<long long>(watchedFolders), static_cast<long long>(folders));
        bool sameAnswers = true;
        for (qsizetype q = 0; q < kQueries.size(); ++q) {
            Timing indexed{QStringLiteral("grep (ripgrep engine, index ready)")};
            Timing without{QStringLiteral("grep (ripgrep engine, index set aside)")};
            // In turn, with the index set aside between: both see the same load.
            const auto setAside = [&](const auto &run) {
                workspace.setRetrievalEngine(nullptr);
                const auto got = run();
                workspace.setRetrievalEngine(&ready.engine);
                return got;
            };
            const double median = timePair(
                indexed, [&] { return grepOnce(workspace, kQueries.at(q)); }, without,
                [&] { return setAside([&] { return grepOnce(workspace, kQueries.at(q)); }); }, rounds);
            allRan({&indexed, &without}, &failed);
            const QStringList withIndex = answerOf(workspace, kQueries.at(q));
            if (withIndex != setAside([&] { return answerOf(workspace, kQueries.at(q)); })) {
                std::printf("'%s': the answer with the index differs from the one without it\n",
                            qPrintable(kQueries.at(q)));
                sameAnswers = false;
            }
            std::printf("%-40s '%s' %9.1f ms  %.3fx the ripgrep engine without it (%.1f ms in turn; median of %lld "
                        "rounds' ratios %.3fx; %.2fx the row above), %.2fx rg\n",
                        "index ready", qPrintable(kQueries.at(q)), indexed.bestMs, indexed.bestMs / without.bestMs,
                        without.bestMs, static_cast<long long>(indexed.samplesMs.size()), median,
                        indexed.bestMs / viaRipgrep.at(q).bestMs, indexed.bestMs / rgJson.at(q).bestMs);
        }
        if (!sameAnswers)
            return 1;
        std::printf("goal: never above 1x the engine without the index; within the index's caps <= 0.2x rg\n");
        workspace.setRetrievalEngine(nullptr);
    }

    const QString pattern = isCount ? kPattern : kTreePattern;
    Timing find{QStringLiteral("findFiles (no index)")};
    timeIt(find, rounds, [&]() -> qsizetype {
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&workspace).findFiles({pattern, QString(), 10000}, {});
        return outcome.ok ? outcome.count : -1;
    });
    Timing rgFiles{QStringLiteral("rg --files -g '%1'").arg(pattern)};
    timeIt(rgFiles, rounds, [&] {
        return rgProgram.isEmpty()
            ? qsizetype(-1)
            : rgLines(rgProgram, {QStringLiteral("--files"), QStringLiteral("-g"), pattern}, root);
    });
    std::printf("\nfile find '%s'\n", qPrintable(pattern));
    printTable({&find, &findAside, &findIndexed, &rgFiles}, [&](const Timing &t) { return t.bestMs / rgFiles.bestMs; });
    std::printf("goal: findFiles <= 1.2x\n");
    if (!ripgrepOnly && findIndexed.available && findAside.available)
        std::printf("findFiles index ready / index set aside, in turn, the engine alive for both: best %.3fx (%.1f / "
                    "%.1f ms), median of %d rounds' ratios %.3fx; goal <= 1.0x\n",
                    findIndexed.bestMs / findAside.bestMs, findIndexed.bestMs, findAside.bestMs, findRounds,
                    findMedian);
    allRan({&find, &rgFiles}, &failed);
    if (!ripgrepOnly)
        allRan({&findIndexed, &findAside}, &failed);
    // findFiles leaves out the folders every engine skips by name, which rg
    // lists: its count is rg's with those folders left out too.
    if (!rgProgram.isEmpty()) {
        QStringList args{QStringLiteral("--files"), QStringLiteral("-g"), pattern};
        for (const QString &name : WorkspaceSearch::defaultSkipDirectoryNames())
            args << QStringLiteral("-g") << QLatin1Char('!') + name + QLatin1Char('/');
        const qsizetype expected = rgLines(rgProgram, args, root);
        std::printf("expected files: %lld (rg with the skipped folders left out)\n",
                    static_cast<long long>(expected));
        for (const Timing *t : {&find, &findAside, &findIndexed}) {
            if (t->available && t->files != expected)
                failed.append(QStringLiteral("%1 answered %2 files, expected %3")
                                  .arg(t->name)
                                  .arg(t->files)
                                  .arg(expected));
        }
    }
    std::printf("\nratio = time / plain rg time (above 1: slower than rg)\n");
    if (!failed.isEmpty()) {
        std::printf("FAILED: %s\n", qPrintable(failed.join(QStringLiteral("; "))));
        return 1;
    }
    return 0;
}
