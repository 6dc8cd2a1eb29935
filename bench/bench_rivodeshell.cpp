// 500 KB of command output through the Shell tool (registry pipeline, shell
// session, output file, compaction for the model) against `bash -c` of the
// same line read whole through QProcess, taken in turn.
#include "benchtiming.h"

#include "core/events/eventbus.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "core/tools/rivode/rivodeshelltool.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    // Session output files go to a throw-away data folder, not the user's.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    constexpr int kRounds = 10;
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
    std::printf("ratio:           %8.2fx\n", best.first / best.second);
    return 0;
}
