// Times the agent tool "git.status" called through ToolRegistry::invoke on a
// pool thread, while the main thread runs its loop as the GUI thread does,
// against `git status --porcelain=v2 --branch` on the same repository, and
// prints what the tool layer adds to the git service's own refresh.
//
//   bench_gittools [file-count=100000|repository folder] [changed=3000] [rounds=5]
//
// A repository folder is cloned (the registry writes large results into the
// workspace) and timed clean; otherwise a repository with file-count files
// and `changed` changes is generated.

#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/git/gittools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFuture>
#include <QJsonArray>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

using namespace BenchTree;

namespace {

bool runGit(const QString &root, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(root);
    process.start(QStringLiteral("git"), args);
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        return false;
    if (out)
        *out = process.readAllStandardOutput();
    return true;
}

// Changes spread over the generated tree: two thirds modified, a sixth
// deleted, a sixth new untracked files beside them.
void changeFiles(const QString &root, int fileCount, int changed)
{
    int done = 0;
    const int stride = qMax(1, fileCount / qMax(1, changed));
    for (int n = 0; done < changed && n < fileCount; n += stride, ++done) {
        const int a = n / 5000, b = (n / 500) % 10, c = (n / 50) % 10, f = n % 50;
        const QString path = root + QStringLiteral("/pkg%1/mod%2/part%3/file%4.cpp").arg(a).arg(b).arg(c).arg(f);
        switch (done % 6) {
        case 0:
            QFile::remove(path);
            break;
        case 1:
            touch(path + QStringLiteral(".new"), "new\n");
            break;
        default:
            touch(path, "int x = 2;\n");
        }
    }
}

qsizetype snapshotEntries(const QJsonObject &s)
{
    return s.value(QStringLiteral("staged")).toArray().size() + s.value(QStringLiteral("unstaged")).toArray().size()
        + s.value(QStringLiteral("untracked")).toArray().size()
        + s.value(QStringLiteral("conflicts")).toArray().size();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString first = args.size() > 1 ? args.at(1) : QString();
    const bool given = !first.isEmpty() && QFileInfo(first).isDir();
    const int fileCount = !given && !first.isEmpty() ? first.toInt() : 100000;
    const int changed = args.size() > 2 ? args.at(2).toInt() : 3000;
    const int rounds = args.size() > 3 ? qMax(1, args.at(3).toInt()) : 5;

    // Nothing of the user's git configuration takes part.
    QTemporaryDir temp;
    qputenv("HOME", temp.path().toUtf8());
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    qputenv("GIT_AUTHOR_NAME", "Bench");
    qputenv("GIT_AUTHOR_EMAIL", "bench@example.test");
    qputenv("GIT_COMMITTER_NAME", "Bench");
    qputenv("GIT_COMMITTER_EMAIL", "bench@example.test");
    // As the git service runs it: a plain `git status` would rewrite the
    // index, which the service watches, and start refreshes of its own.
    qputenv("GIT_OPTIONAL_LOCKS", "0");

    const QString root = QDir(temp.path()).canonicalPath() + QStringLiteral("/repo");
    if (given) {
        std::printf("cloning %s to %s ...\n", qPrintable(first), qPrintable(root));
        if (!runGit(temp.path(), {QStringLiteral("clone"), QStringLiteral("-q"), QDir(first).canonicalPath(), root})) {
            std::printf("could not clone the repository\n");
            return 1;
        }
    } else {
        QDir().mkpath(root);
        std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
        const Layout layout{"node_modules/\n", "", "int x = 1;\n", {}, {}, QStringLiteral("dep%1.js")};
        generate(root, fileCount, layout);
        if (!runGit(root, {QStringLiteral("init"), QStringLiteral("-q")})
            || !runGit(root, {QStringLiteral("add"), QStringLiteral("-A")})
            || !runGit(root, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"),
                              QStringLiteral("base")})) {
            std::printf("could not create the repository\n");
            return 1;
        }
        std::printf("changing %d files ...\n", changed);
        changeFiles(root, fileCount, changed);
        runGit(root, {QStringLiteral("update-index"), QStringLiteral("-q"), QStringLiteral("--refresh")});
    }

    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService git(&workspace, &bus);
    PermissionEngine permissions(&bus);
    ToolRegistry registry(&permissions, &bus, &workspace);
    registry.registerTool(std::make_unique<GitStatusTool>(&git));
    int published = 0;
    QObject::connect(&git, &GitService::snapshotChanged, &git, [&published] { ++published; });
    if (!workspace.open(root).ok) {
        std::printf("could not open the workspace\n");
        return 1;
    }
    // Let the refresh that opening starts run out first.
    QElapsedTimer wait;
    wait.start();
    while ((published < 2 || git.isBusy()) && wait.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);

    Timing porcelain{QStringLiteral("git status --porcelain=v2 --branch")};
    Timing refresh{QStringLiteral("GitService::refreshBlocking (main thread)")};
    Timing tool{QStringLiteral("git.status via ToolRegistry::invoke (pool)")};
    const auto viaTool = [&]() -> qsizetype {
        QFuture<ToolResult> future = QtConcurrent::run([&registry] {
            ToolInvokeOptions options;
            options.timeoutMs = 600000;
            return registry.invoke(QStringLiteral("git.status"), {}, options);
        });
        // The main thread serves the git service meanwhile, as the GUI does.
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        // A large result is spilled to a file: count what the snapshot holds.
        return future.result().ok ? snapshotEntries(git.snapshotJson()) : -1;
    };
    GitStatusTool direct(&git);
    Timing bare{QStringLiteral("GitStatusTool::execute (pool, no registry)")};
    const auto viaExecute = [&]() -> qsizetype {
        QFuture<ToolResult> future = QtConcurrent::run([&direct] {
            ToolExecutionContext ctx;
            ctx.cancelToken = std::make_shared<CancellationToken>();
            return direct.execute({}, ctx);
        });
        while (!future.isFinished())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        return future.result().ok ? snapshotEntries(git.snapshotJson()) : -1;
    };
    timeInTurn({{&porcelain,
                 [&]() -> qsizetype {
                     QByteArray out;
                     return runGit(root, {QStringLiteral("status"), QStringLiteral("--porcelain=v2"),
                                          QStringLiteral("--branch")},
                                   &out)
                         ? out.count('\n')
                         : -1;
                 }},
                {&refresh,
                 [&]() -> qsizetype {
                     return git.refreshBlocking(600000) ? snapshotEntries(git.snapshotJson()) : -1;
                 }},
                {&bare, viaExecute},
                {&tool, viaTool}},
               rounds);

    printTable({&porcelain, &refresh, &bare, &tool}, [&](const Timing &t) { return t.bestMs / porcelain.bestMs; });
    std::printf("\nratio = time / `git status --porcelain=v2 --branch` time (above 1: slower); git without optional locks\n");
    std::printf("files = entries listed; the snapshot keeps at most 400 staged, 400 unstaged and 250 untracked.\n");
    if (tool.available && refresh.available && bare.available) {
        std::printf("tool layer overhead (best tool - best refresh): %.2f ms (%.1f%% of the refresh)\n",
                    tool.bestMs - refresh.bestMs, 100.0 * (tool.bestMs - refresh.bestMs) / refresh.bestMs);
        std::printf("  of which the thread hop and tool: %.2f ms; the registry (checks, events, spill of a large "
                    "result): %.2f ms\n",
                    bare.bestMs - refresh.bestMs, tool.bestMs - bare.bestMs);
    }
    std::printf("The refresh also runs rev-parse, branch, log and config: one git process each.\n");
    // Every way in answers the same snapshot; a failed call is no figure.
    bool wrong = !porcelain.available || porcelain.files <= 0;
    for (const Timing *t : {&refresh, &bare, &tool}) {
        if (!t->available || t->files != refresh.files) {
            std::printf("WRONG: %s answered %lld entries, the refresh %lld\n", qPrintable(t->name),
                        static_cast<long long>(t->available ? t->files : -1), static_cast<long long>(refresh.files));
            wrong = true;
        }
    }
    if (wrong)
        std::printf("FAILED: a call failed or answered another snapshot\n");
    return wrong ? 1 : 0;
}
