// Tool invocation overhead: ToolRegistry::invoke with a no-op tool against a
// direct ITool::execute call, on one thread, on four and from the global
// thread pool; and fs.write_atomic of 1, 10 and 100 MiB through the registry
// beside the file backend's own atomic write of the same bytes, in turn.
//
//   bench_invoke [largest write in MiB=100] [calls=100000]
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolregistry.h"
#include "core/tools/fs/fswriteatomictool.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "bench/benchtiming.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QDir>
#include <QTemporaryDir>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

class NoopTool final : public ITool {
public:
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = QStringLiteral("Noop");
        d.requiredPermissions = {QStringLiteral("fs.read")};
        d.inputSchema = ToolJsonSchema::objectSchema(
            {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("path"))}}, {QStringLiteral("path")});
        return d;
    }
    ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override
    {
        return ToolResult::success({{QStringLiteral("ok"), true}});
    }
};

const QJsonObject kArgs{{QStringLiteral("path"), QStringLiteral("src/main.cpp")},
                        {QStringLiteral("_conversation_id"), QStringLiteral("c1")}};

// The arguments of one thread's calls, a copy of its own.
const QJsonObject &threadArgs()
{
    thread_local const QJsonObject args = BenchTiming::ownCopy(kArgs);
    return args;
}

// Whether the file at `path` holds exactly `bytes`.
bool fileHolds(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.size() == bytes.size() && file.readAll() == bytes;
}

double cpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// Wall time per call; *cpu, when given, the CPU time of all threads per call:
// the two differ when threads wait for each other or for a core.
double microsPerCall(const std::function<void(int)> &run, int calls, double *cpu = nullptr)
{
    const double cpuStart = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    run(calls);
    const double wall = timer.nsecsElapsed() / 1e3 / calls;
    if (cpu)
        *cpu = (cpuSeconds() - cpuStart) * 1e6 / calls;
    return wall;
}

// `calls` calls spread over `threads` threads of `pool`, each calling in a
// plain loop, all let go together: what the threads cost, not how work is
// handed out to them.
void onThreads(QThreadPool &pool, int threads, int calls, const std::function<void()> &call)
{
    QSemaphore ready;
    QSemaphore go;
    for (int t = 0; t < threads; ++t) {
        const int mine = calls / threads + (t < calls % threads ? 1 : 0);
        pool.start([&ready, &go, &call, mine] {
            ready.release();
            go.acquire();
            for (int i = 0; i < mine; ++i)
                call();
        });
    }
    ready.acquire(threads);
    go.release(threads);
    pool.waitForDone();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int kCalls = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 100000;

    EventBus bus;
    PermissionEngine permissions(&bus);
    ToolRegistry registry(&permissions, &bus, nullptr);
    registry.registerTool(std::make_unique<NoopTool>());
    NoopTool direct;
    const ToolExecutionContext ctx;

    // The direct call, one thread, four threads and the pool in turn, five
    // rounds: each figure is its best round, so a busy moment of the machine
    // skews none.
    constexpr int kRounds = 5;
    const int perRound = std::max(1, kCalls / kRounds);
    QThreadPool four;
    four.setMaxThreadCount(4);
    double base = 1e9;
    double baseFour = 1e9;
    double single = 1e9;
    double folded = 1e9;
    double fourThreads = 1e9;
    double fourCpu = 0;
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    double pooled = 1e9;
    // Calls that failed: a refusal is timed as fast as a call, so any of
    // them makes the figures wrong.
    std::atomic<qint64> wrong{0};
    const auto check = [&wrong](const ToolResult &r) {
        if (!r.ok)
            wrong.fetch_add(1, std::memory_order_relaxed);
    };
    for (int round = 0; round < kRounds; ++round) {
        base = std::min(base, microsPerCall([&](int n) {
            for (int i = 0; i < n; ++i)
                check(direct.execute(kArgs, ctx));
        }, perRound));
        // What the machine gives four threads of work that shares nothing.
        baseFour = std::min(baseFour, microsPerCall([&](int n) {
            onThreads(four, 4, n, [&direct, &ctx, &check] { check(direct.execute(threadArgs(), ctx)); });
        }, perRound));
        single = std::min(single, microsPerCall([&](int n) {
            for (int i = 0; i < n; ++i)
                check(registry.invoke(QStringLiteral("Noop"), kArgs));
        }, perRound));
        folded = std::min(folded, microsPerCall([&](int n) {
            for (int i = 0; i < n; ++i)
                check(registry.invoke(QStringLiteral("noop"), kArgs));
        }, perRound));
        QCoreApplication::processEvents();
        double cpu = 0;
        const double wall = microsPerCall([&](int n) {
            onThreads(four, 4, n,
                      [&registry, &check] { check(registry.invoke(QStringLiteral("Noop"), threadArgs())); });
        }, perRound, &cpu);
        QCoreApplication::processEvents();
        if (wall < fourThreads) {
            fourThreads = wall;
            fourCpu = cpu;
        }
        pooled = std::min(pooled, microsPerCall([&](int n) {
            onThreads(*QThreadPool::globalInstance(), threads, n,
                      [&registry, &check] { check(registry.invoke(QStringLiteral("Noop"), threadArgs())); });
        }, perRound));
        QCoreApplication::processEvents();
    }

    std::printf("direct execute:               %8.2f us/call\n", base);
    std::printf("direct execute, 4 threads:    %8.2f us/call wall  (%.1fx one thread)\n", baseFour,
                base / baseFour);
    std::printf("invoke, 1 thread:             %8.2f us/call  (%.1fx direct)\n", single, single / base);
    std::printf("invoke, folded name:          %8.2f us/call\n", folded);
    std::printf("invoke, 4 threads:            %8.2f us/call wall  (%.1fx one thread; %.2f us CPU/call)\n",
                fourThreads, single / fourThreads, fourCpu);
    std::printf("invoke, pool of %2d threads:   %8.2f us/call wall  (%.0f calls/s)\n", threads, pooled,
                1e6 / pooled);
    if (wrong.load() != 0) {
        std::printf("FAILED: %lld calls failed\n", static_cast<long long>(wrong.load()));
        return 1;
    }

    // Large writes: the registry's whole pipeline against the backend alone.
    const int largest = argc > 1 ? QByteArray(argv[1]).toInt() : 100;
    QTemporaryDir dir;
    WorkspaceService workspace(&bus);
    if (!workspace.open(QDir(dir.path()).canonicalPath()).ok) {
        std::printf("FAILED: could not open the workspace\n");
        return 1;
    }
    bool writesWrong = false;
    registry.setWorkspace(&workspace);
    registry.registerTool(std::make_unique<FsWriteAtomicTool>(&workspace, &bus));
    permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    IFileBackend *backend = workspace.fileBackend();
    std::printf("%-22s %12s %14s %8s\n", "fs.write_atomic", "registry ms", "backend ms", "ratio");
    for (const int mib : {1, 10, 100}) {
        if (mib > largest)
            break;
        QString text(qsizetype(mib) * 1024 * 1024, QLatin1Char('x'));
        for (qsizetype i = 80; i < text.size(); i += 81)
            text[i] = QLatin1Char('\n');
        const QByteArray bytes = text.toUtf8();
        const QJsonObject args{{QStringLiteral("path"), QStringLiteral("big.txt")}, {QStringLiteral("content"), text}};
        const QString target = workspace.root() + QStringLiteral("/plain.txt");
        const BenchTiming::PairMs ms = BenchTiming::bestPairMs(
            5,
            [&] {
                const ToolResult r = registry.invoke(QStringLiteral("fs.write_atomic"), args);
                QCoreApplication::processEvents();
                return r.ok;
            },
            [&] { return backend->write(target, bytes, IFileBackend::WriteMode::Atomic).ok; });
        // The bytes written, read back outside the timed runs.
        writesWrong = writesWrong || ms.first < 0 || ms.second < 0
            || !fileHolds(workspace.root() + QStringLiteral("/big.txt"), bytes) || !fileHolds(target, bytes);
        std::printf("%4d MiB               %9.1f ms %11.1f ms %7.2fx\n", mib, ms.first, ms.second,
                    ms.second > 0 ? ms.first / ms.second : 0.0);
    }
    if (writesWrong) {
        std::printf("FAILED: a write failed or left other bytes\n");
        return 1;
    }
    return 0;
}
