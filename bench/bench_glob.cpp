// Times fs.glob on a generated tree against `rg --files -g <pattern>` on the
// same tree, through both of the tool's engines (ripgrep and its own walk).
//
//   bench_glob [file-count=100000] [rounds=3]

#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/tools/fs/fsglobtool.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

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
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 3;
    const QString pattern = QStringLiteral("**/file7.cpp");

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
    const auto runTool = [&](bool walk) -> qsizetype {
        // Asking for folders as well sends the call through the built-in walk;
        // no folder matches the pattern, so the answer is the same.
        const ToolResult r = tool.execute({{QStringLiteral("pattern"), pattern},
                                           {QStringLiteral("max_results"), 10000},
                                           {QStringLiteral("include_directories"), walk}},
                                          ToolExecutionContext());
        return r.ok ? r.data.value(QStringLiteral("matches")).toArray().size() : -1;
    };

    Timing viaRipgrep{QStringLiteral("fs.glob (ripgrep engine)")};
    if (findRipgrepBinary().isEmpty())
        viaRipgrep.available = false;
    else
        timeIt(viaRipgrep, rounds, [&] { return runTool(false); });
    Timing viaWalk{QStringLiteral("fs.glob (built-in walk)")};
    timeIt(viaWalk, rounds, [&] { return runTool(true); });
    Timing rg{QStringLiteral("rg --files -g '%1'").arg(pattern)};
    timeIt(rg, rounds, [&]() -> qsizetype {
        const QString program = findRipgrepBinary();
        if (program.isEmpty())
            return -1;
        QProcess process;
        process.setWorkingDirectory(root);
        process.start(program, {QStringLiteral("--files"), QStringLiteral("-g"), pattern});
        if (!process.waitForFinished(600000))
            return -1;
        return process.readAllStandardOutput().count('\n');
    });

    printTable({&viaRipgrep, &viaWalk, &rg}, [&](const Timing &t) { return t.bestMs / rg.bestMs; });
    std::printf("\nratio = time / plain rg time (above 1: slower than rg)\n");
    std::printf("rg reads .gitignore itself; fs.glob applies the workspace's ignore rules and checks each match.\n");
    return 0;
}
