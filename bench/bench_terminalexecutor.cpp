// A no-op command through the task command runner (policy, the user's shell
// with the state-capturing wrapper, events, state file) against plain
// `bash -c true` through QProcess, run one after another.
#include "core/events/eventbus.h"
#include "core/shell/shellcommand.h"
#include "core/shell/shellprofile.h"
#include "core/shell/terminalexecutor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kRuns = 200;

    EventBus bus;
    TerminalExecutor executor(&bus);
    QEventLoop loop;
    // Runs that did not end with `true`'s exit code 0: a failed start is
    // timed as fast as a run.
    int failed = 0;
    QObject::connect(&executor, &TerminalExecutor::finished, &loop,
                     [&loop, &failed](const QString &, int exitCode, bool canceled, bool timedOut, const QString &error) {
                         failed += exitCode != 0 || canceled || timedOut || !error.isEmpty();
                         loop.quit();
                     });

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kRuns; ++i) {
        TerminalStartRequest request;
        request.taskId = QStringLiteral("bench");
        request.command = QStringLiteral("true");
        if (!executor.start(request)) {
            std::fprintf(stderr, "start failed\n");
            return 1;
        }
        loop.exec();
        (void)executor.takeCapturedState(request.taskId);
    }
    const double runner = timer.nsecsElapsed() / 1e6 / kRuns;

    timer.restart();
    for (int i = 0; i < kRuns; ++i) {
        QProcess process;
        process.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("true")});
        failed += !process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0;
    }
    const double plain = timer.nsecsElapsed() / 1e6 / kRuns;

    // The same wrapped command without the runner: what the wrapper costs.
    timer.restart();
    for (int i = 0; i < kRuns; ++i) {
        const ShellSpawnPlan plan = ShellCommand::build(ShellProfile::current(), QStringLiteral("true"), QString(),
                                                        QProcessEnvironment::systemEnvironment(), QString());
        QProcess process;
        process.setProcessEnvironment(plan.environment);
        process.start(plan.program, plan.arguments);
        failed += !process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0;
        ShellCommand::cleanupTemps(plan);
    }
    const double wrapped = timer.nsecsElapsed() / 1e6 / kRuns;

    std::printf("shell: %s (%s)\n", qPrintable(ShellProfile::current().executable),
                qPrintable(ShellProfile::current().displayName));
    std::printf("runner no-op:   %8.3f ms per command\n", runner);
    std::printf("wrapper alone:  %8.3f ms per command\n", wrapped);
    std::printf("bash -c true:   %8.3f ms per command\n", plain);
    std::printf("ratio:          %8.2fx\n", runner / plain);
    if (failed != 0) {
        std::printf("FAILED: %d of %d commands did not end with exit code 0\n", failed, 3 * kRuns);
        return 1;
    }
    return 0;
}
