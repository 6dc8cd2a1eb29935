// 500 KB of command output through the Shell tool (registry pipeline, shell
// session, output file, compaction for the model) against `bash -c` of the
// same line read whole through QProcess, and 100 MB of output spilled to the
// session's output file against `bash -c` redirecting the same output to a
// file; each pair taken in turn.
//
//   bench_rivodeshell [spill-rounds=3]
#include "benchtiming.h"

#include "core/events/eventbus.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "core/tools/rivode/rivodeshelltool.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

int main(int argc, char **argv)
{
    // Session output files go to a throw-away data folder, not the user's.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    // A call takes 4-7 ms: on a busy machine ten rounds leave either leg's
    // best with a stall in it, and the ratio moves by a third.
    constexpr int kRounds = 30;
    constexpr qint64 kBytes = 512000;
    const QString line = QStringLiteral("head -c %1 /dev/zero | tr '\\0' x").arg(kBytes);

    QTemporaryDir dir;
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!dir.isValid() || !workspace.open(dir.path()).ok) {
        std::fprintf(stderr, "no workspace\n");
        return 1;
    }
    TerminalExecutor terminal(&bus);
    ShellSessionService sessions(&terminal, nullptr, &bus);
    ToolRegistry registry(nullptr, &bus, &workspace);
    RivodeToolDeps deps;
    deps.workspaceService = &workspace;
    deps.eventBus = &bus;
    deps.shellSessions = &sessions;
    deps.toolRegistry = &registry;
    registerRivodeTools(&registry, deps);
    const QJsonObject args{{QStringLiteral("command"), line}, {QStringLiteral("block_until_ms"), 60000}};

    const auto throughShell = [&] {
        const ToolResult r = registry.invoke(QStringLiteral("Shell"), args);
        return r.ok && r.data.value(QStringLiteral("exit_code")).toInt(-1) == 0
            && r.data.value(QStringLiteral("stdout")).toString().size() < RivodeShell::kModelOutputBudget + 200
            && sessions.snapshot(r.data.value(QStringLiteral("shell_id")).toString()).stdoutText.size() == kBytes;
    };
    const auto throughBash = [&] {
        QProcess process;
        process.start(QStringLiteral("bash"), {QStringLiteral("-c"), line});
        if (!process.waitForFinished(60000))
            return false;
        return process.readAllStandardOutput().size() == kBytes;
    };
    const BenchTiming::PairMs best = BenchTiming::bestPairMs(kRounds, throughShell, throughBash);
    if (best.first < 0 || best.second < 0) {
        std::fprintf(stderr, "a run gave a wrong result (shell %.1f, bash %.1f)\n", best.first, best.second);
        return 1;
    }
    std::printf("500 KB of output, best of %d\n", kRounds);
    std::printf("Shell tool:      %8.2f ms\n", best.first);
    std::printf("bash -c:         %8.2f ms\n", best.second);
    std::printf("ratio:           %8.2fx   (goal <= 1.5x)\n", best.first / best.second);

    // 100 MB: past what memory keeps, the output file takes the rest as it
    // comes. Each run's file is removed once checked, so that the disk holds
    // one at a time.
    const int spillRounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;
    constexpr qint64 kSpillBytes = qint64(100) * 1000 * 1000;
    const QString spillLine = QStringLiteral("head -c %1 /dev/zero | tr '\\0' x").arg(kSpillBytes);
    const QJsonObject spillArgs{{QStringLiteral("command"), spillLine}, {QStringLiteral("block_until_ms"), 600000}};
    const auto spillThroughShell = [&] {
        const ToolResult r = registry.invoke(QStringLiteral("Shell"), spillArgs);
        const QString file = r.data.value(QStringLiteral("output_file_path")).toString();
        // The file holds the output and a header and footer around it.
        const qint64 size = file.isEmpty() ? -1 : QFileInfo(file).size();
        if (!file.isEmpty())
            QFile::remove(file);
        return r.ok && r.data.value(QStringLiteral("exit_code")).toInt(-1) == 0 && size >= kSpillBytes
            && size < kSpillBytes + 4096;
    };
    const QString redirected = dir.filePath(QStringLiteral("redirected.txt"));
    const auto spillThroughBash = [&] {
        QProcess process;
        process.start(QStringLiteral("bash"), {QStringLiteral("-c"), spillLine + QStringLiteral(" > \"$1\""),
                                               QStringLiteral("bash"), redirected});
        const bool done = process.waitForFinished(600000) && process.exitCode() == 0;
        const qint64 size = QFileInfo(redirected).size();
        QFile::remove(redirected);
        return done && size == kSpillBytes;
    };
    const BenchTiming::PairMs spill = BenchTiming::bestPairMs(spillRounds, spillThroughShell, spillThroughBash);
    if (spill.first < 0 || spill.second < 0) {
        std::fprintf(stderr, "a spill run gave a wrong result (shell %.1f, bash %.1f)\n", spill.first, spill.second);
        return 1;
    }
    std::printf("\n100 MB of output spilled to a file, best of %d\n", spillRounds);
    std::printf("Shell tool:      %8.2f ms\n", spill.first);
    std::printf("bash -c '> file':%8.2f ms\n", spill.second);
    std::printf("ratio:           %8.2fx   (goal <= 1.2x)\n", spill.first / spill.second);
    return 0;
}
