// Times fs.glob on a generated tree against `rg --files -g <pattern>` on the
// same tree, through both of the tool's engines (ripgrep and its own walk),
// and compares the peak memory of the ripgrep engine with plain rg's.
//
//   bench_glob [file-count=100000] [rounds=5] [rg]   ("rg": the ripgrep engine only)
//
// A pattern few files match, where walking the tree is all the cost, and one
// that thousands match, where the cost of each match shows.

#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/tools/fs/fsglobtool.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace BenchTree;

namespace {
// Folders of source files beside ignored output, logs and dependency folders,
// where files named like the pattern's target stand too.
const Layout kLayout{"*.log\n",
                     "generated/\n",
                     "x\n",
                     {QStringLiteral("run.log")},
                     {{QStringLiteral("generated"), QStringLiteral("file7.cpp%1")}},
                     QStringLiteral("file7.cpp")};
const char kMemoryMode[] = "--memory-run";

const QString kFewPattern = QStringLiteral("**/file7.cpp");
const QString kManyPattern = QStringLiteral("**/file1?.py");

qsizetype runTool(FsGlobTool &tool, const QString &pattern, bool walk)
{
    // Asking for folders as well sends the call through the built-in walk;
    // no folder matches the pattern, so the answer is the same.
    const ToolResult r = tool.execute({{QStringLiteral("pattern"), pattern},
                                       {QStringLiteral("max_results"), 10000},
                                       {QStringLiteral("include_directories"), walk}},
                                      ToolExecutionContext());
    return r.ok ? r.data.value(QStringLiteral("matches")).toArray().size() : -1;
}

long statusKb(const char *field, const QString &process = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The peak of the rg children of this process, watched while they run: their
// own peaks, not what the child held as a copy of this process before it
// started rg, as the children's resource usage counts.
class ChildPeakWatch {
public:
    ChildPeakWatch()
        : m_thread([this] {
            const QString children = QStringLiteral("/proc/self/task/%1/children").arg(getpid());
            while (!m_done) {
                QFile list(children);
                if (list.open(QIODevice::ReadOnly)) {
                    for (const QByteArray &pid : list.readAll().split(' ')) {
                        const QString child = QString::fromLatin1(pid.trimmed());
                        QFile comm(QStringLiteral("/proc/%1/comm").arg(child));
                        if (!child.isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "rg")
                            m_peakKb = std::max(m_peakKb.load(), statusKb("VmHWM:", child));
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        })
    {
    }
    ~ChildPeakWatch() { stop(); }
    long stop()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peakKb;
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<long> m_peakKb{0};
    std::thread m_thread;
};

// Engine calls in a fresh process (one unless `calls` says more, as for a
// profile): its resident size before them, its peak during them and the peak
// of the rg it started, in KiB.
int memoryRun(const QString &root, const QString &pattern, int calls)
{
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok)
        return 1;
    FsGlobTool tool(&workspace, nullptr);
    const long before = statusKb("VmRSS:");
    // Resets the peak to the present size (Linux 4.0 and later).
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    ChildPeakWatch watch;
    for (int i = 0; i < calls; ++i) {
        if (runTool(tool, pattern, false) < 0)
            return 1;
    }
    const long peak = statusKb("VmHWM:");
    std::printf("%ld %ld %ld\n", before, peak, watch.stop());
    return 0;
}

// The engine and plain rg in turn, so that both see the same machine state,
// and `walk`, when given, the built-in walk in the same rounds; prints the
// rounds' spread and both sides' peak memory.
// rg's answer with the folders every engine skips by name left out, as
// fs.glob leaves them out; -1 when rg fails.
qsizetype expectedCount(const QString &program, const QString &root, const QString &pattern)
{
    QStringList args{QStringLiteral("--files"), QStringLiteral("-g"), pattern};
    for (const QString &name : WorkspaceSearch::defaultSkipDirectoryNames())
        args << QStringLiteral("-g") << QLatin1Char('!') + name + QLatin1Char('/');
    return countLines(program, args, root);
}

// Each run's count beside `expected`; a failed or wrong run sets `wrong`.
std::function<qsizetype()> checked(const QString &who, qsizetype expected, bool *wrong,
                                   std::function<qsizetype()> run)
{
    return [who, expected, wrong, run] {
        const qsizetype got = run();
        if (got != expected) {
            if (!*wrong)
                std::printf("WRONG: %s answered %lld files, expected %lld\n", qPrintable(who),
                            static_cast<long long>(got), static_cast<long long>(expected));
            *wrong = true;
        }
        return got;
    };
}

std::pair<Timing, Timing> compareWithRipgrep(FsGlobTool &tool, const QString &program, const QString &root,
                                             const QString &pattern, int rounds, qsizetype expected,
                                             qsizetype expectedRg, bool *wrong, Timing *walk = nullptr)
{
    std::pair<Timing, Timing> timings{Timing{QStringLiteral("fs.glob '%1' (ripgrep engine)").arg(pattern)},
                                      Timing{QStringLiteral("rg --files -g '%1'").arg(pattern)}};
    auto &[viaRipgrep, rg] = timings;
    if (program.isEmpty()) {
        viaRipgrep.available = false;
        rg.available = false;
    }
    const QStringList rgArguments{QStringLiteral("--files"), QStringLiteral("-g"), pattern};
    const auto runRg = [&] { return runMeasured(program, rgArguments, root, PeakMemory::Skip).lines; };
    QList<QPair<Timing *, std::function<qsizetype()>>> runs{
        {&rg, checked(rg.name, expectedRg, wrong, runRg)},
        {&viaRipgrep, checked(viaRipgrep.name, expected, wrong, [&] { return runTool(tool, pattern, false); })}};
    if (walk && walk->available)
        runs.append({walk, checked(walk->name, expected, wrong, [&] { return runTool(tool, pattern, true); })});
    timeInTurn(runs, rounds);
    if (program.isEmpty())
        return timings;
    QList<double> engineMs = viaRipgrep.samplesMs;
    QList<double> rgMs = rg.samplesMs;
    std::sort(engineMs.begin(), engineMs.end());
    std::sort(rgMs.begin(), rgMs.end());
    if (!engineMs.isEmpty() && !rgMs.isEmpty())
        std::printf("'%s', rounds in turn, ms min / median / max: ripgrep engine %.1f / %.1f / %.1f, rg %.1f / %.1f / "
                    "%.1f\n",
                    qPrintable(pattern), engineMs.first(), engineMs.at(engineMs.size() / 2), engineMs.last(),
                    rgMs.first(), rgMs.at(rgMs.size() / 2), rgMs.last());

    long rgPeakKb = 0;
    {
        ChildPeakWatch watch;
        for (int i = 0; i < 3; ++i)
            runRg();
        rgPeakKb = watch.stop();
    }
    QProcess memory;
    memory.start(QCoreApplication::applicationFilePath(),
                 {QLatin1String(kMemoryMode), root, pattern, QStringLiteral("3")});
    const QList<QByteArray> kb =
        memory.waitForFinished(600000) ? memory.readAllStandardOutput().trimmed().split(' ') : QList<QByteArray>();
    if (memory.exitStatus() != QProcess::NormalExit || memory.exitCode() != 0) {
        std::printf("WRONG: the ripgrep engine failed in the memory run\n");
        *wrong = true;
        return timings;
    }
    if (kb.size() != 3 || rgPeakKb <= 0) {
        std::printf("  memory: not measured\n");
        return timings;
    }
    const long before = kb.at(0).toLong();
    const long peak = kb.at(1).toLong();
    const long engineRg = kb.at(2).toLong();
    const long added = std::max(0L, peak - before) + engineRg;
    std::printf("  peak resident KiB: engine's process %ld (%ld before the call, +%ld during it), its rg %ld; "
                "plain rg %ld\n",
                peak, before, peak - before, engineRg, rgPeakKb);
    std::printf("  memory ratio (growth of the process + its rg) / plain rg = %.2f\n",
                double(added) / double(rgPeakKb));
    return timings;
}
}


int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 3 && args.at(1) == QLatin1String(kMemoryMode))
        return memoryRun(args.at(2), args.at(3), args.size() > 4 ? qMax(1, args.at(4).toInt()) : 1);
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 5;
    const bool ripgrepOnly = args.size() > 3 && args.at(3) == QLatin1String("rg");

    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    generateRepository(root, fileCount, kLayout);

    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::printf("could not open the workspace\n");
        return 1;
    }
    FsGlobTool tool(&workspace, nullptr);
    const QString program = findRipgrepBinary();
    if (program.isEmpty()) {
        std::printf("FAILED: no rg to check the answers against\n");
        return 1;
    }

    // fs.glob leaves out the folders skipped by name (node_modules/ holds
    // file7.cpp files here), which plain rg lists; the answers are checked
    // against rg with those folders left out too.
    const qsizetype fewExpected = expectedCount(program, root, kFewPattern);
    const qsizetype manyExpected = expectedCount(program, root, kManyPattern);
    const QStringList rgArgs{QStringLiteral("--files"), QStringLiteral("-g")};
    const qsizetype fewRg = countLines(program, rgArgs + QStringList{kFewPattern}, root);
    const qsizetype manyRg = countLines(program, rgArgs + QStringList{kManyPattern}, root);
    std::printf("expected files: '%s' %lld (plain rg %lld), '%s' %lld (plain rg %lld)\n", qPrintable(kFewPattern),
                static_cast<long long>(fewExpected), static_cast<long long>(fewRg), qPrintable(kManyPattern),
                static_cast<long long>(manyExpected), static_cast<long long>(manyRg));
    if (fewExpected <= 0 || manyExpected <= 0 || fewRg <= 0 || manyExpected != manyRg) {
        std::printf("FAILED: rg's counts are not usable as the expected answers\n");
        return 1;
    }
    bool wrong = false;

    // The built-in walk in the same rounds as the rg its ratio is taken over.
    Timing viaWalk{QStringLiteral("fs.glob '%1' (built-in walk)").arg(kFewPattern)};
    viaWalk.available = !ripgrepOnly;
    const auto [few, rgFew] =
        compareWithRipgrep(tool, program, root, kFewPattern, rounds, fewExpected, fewRg, &wrong, &viaWalk);
    const auto [many, rgMany] =
        compareWithRipgrep(tool, program, root, kManyPattern, rounds, manyExpected, manyRg, &wrong);
    // The built-in walk's answer to the other pattern, untimed.
    if (!ripgrepOnly)
        checked(QStringLiteral("fs.glob '%1' (built-in walk)").arg(kManyPattern), manyExpected, &wrong,
                [&] { return runTool(tool, kManyPattern, true); })();

    std::printf("\n");
    printTable({&few, &viaWalk, &rgFew}, [&](const Timing &t) { return t.bestMs / rgFew.bestMs; });
    printTable({&many, &rgMany}, [&](const Timing &t) { return t.bestMs / rgMany.bestMs; });
    std::printf("\nratio = time / plain rg time (above 1: slower than rg)\n");
    std::printf("rg reads .gitignore itself; fs.glob applies the workspace's ignore rules and checks each match.\n");
    if (wrong) {
        std::printf("FAILED: a wrong count above\n");
        return 1;
    }
    return 0;
}
