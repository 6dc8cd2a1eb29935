// Times WorkspaceSearch::grep through its three local engines (ripgrep, the
// built-in walk and the index-narrowed scan) beside `rg --json`, and
// findFiles beside `rg --files -g`, on a generated tree.
//
//   bench_search [file-count=50000] [rounds=3]
//
// The built-in engines run in a child copy of this program with ripgrep off
// PATH, since the ripgrep location is fixed once per process.

#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

using namespace BenchTree;

namespace {
const QString kQuery = QStringLiteral("qqzzabsentword");
const QString kPattern = QStringLiteral("**/file7.cpp");
const Layout kLayout{"build/\n*.log\nnode_modules/\n",
                     "generated/\n",
                     "#include <vector>\nint value() { return 42; }\n// nothing to see here\n",
                     {QStringLiteral("run.log")},
                     {{QStringLiteral("generated"), QStringLiteral("gen%1.cpp")}},
                     QStringLiteral("dep%1.js")};

qsizetype grepOnce(WorkspaceService &workspace)
{
    WorkspaceGrepQuery query;
    query.query = kQuery;
    query.max_results = 2000;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&workspace).grep(query, {});
    return outcome.ok ? outcome.files_scanned : -1;
}

// Child side: prints "<name> <best ms> <files>" for the walk and index modes.
int runScanChild(const QString &root, int rounds)
{
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok)
        return 1;
    Timing walk{QStringLiteral("walk")};
    timeIt(walk, rounds, [&] { return grepOnce(workspace); });
    CodebaseIndex bm25(&workspace);
    RetrievalEngine engine;
    engine.setCodebaseIndex(&bm25);
    engine.setWorkspace(&workspace);
    workspace.setRetrievalEngine(&engine);
    engine.rebuild();
    Timing index{QStringLiteral("index")};
    timeIt(index, rounds, [&] { return grepOnce(workspace); });
    std::printf("walk %.3f %lld\nindex %.3f %lld\n", walk.bestMs, static_cast<long long>(walk.files), index.bestMs,
                static_cast<long long>(index.files));
    return 0;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 3 && args.at(1) == QLatin1String("--scan-child"))
        return runScanChild(args.at(2), args.at(3).toInt());
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 50000;
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 3;

    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    generateRepository(root, fileCount, kLayout);

    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::printf("could not open the workspace\n");
        return 1;
    }
    const QString rgProgram = findRipgrepBinary();

    Timing viaRipgrep{QStringLiteral("grep (ripgrep engine)")};
    if (rgProgram.isEmpty())
        viaRipgrep.available = false;
    else
        timeIt(viaRipgrep, rounds, [&] { return grepOnce(workspace); });

    // The built-in engines, from a child without ripgrep (git stays reachable).
    Timing viaWalk{QStringLiteral("grep (built-in walk)")};
    Timing viaIndex{QStringLiteral("grep (index mode)")};
    QTemporaryDir bin;
    QFile::link(QStandardPaths::findExecutable(QStringLiteral("git")), bin.path() + QStringLiteral("/git"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin.path());
    child.setProcessEnvironment(env);
    child.start(app.applicationFilePath(), {QStringLiteral("--scan-child"), root, QString::number(rounds)});
    child.waitForFinished(3600000);
    viaWalk.available = viaIndex.available = false;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3)
            continue;
        Timing &t = parts.at(0) == "walk" ? viaWalk : viaIndex;
        t.available = true;
        t.bestMs = parts.at(1).toDouble();
        t.files = parts.at(2).toLongLong();
    }

    Timing rgJson{QStringLiteral("rg --json -i -F '%1'").arg(kQuery)};
    timeIt(rgJson, rounds, [&]() -> qsizetype {
        if (rgProgram.isEmpty())
            return -1;
        QProcess process;
        process.setWorkingDirectory(root);
        // A path, or ripgrep reads standard input.
        process.start(rgProgram,
                      {QStringLiteral("--json"), QStringLiteral("-i"), QStringLiteral("-F"), kQuery, QStringLiteral(".")});
        if (!process.waitForFinished(600000))
            return -1;
        return process.readAllStandardOutput().count('\n');
    });
    std::printf("\ncontent search, a text found nowhere (files = files read)\n");
    printTable({&viaRipgrep, &viaWalk, &viaIndex, &rgJson}, [&](const Timing &t) { return t.bestMs / rgJson.bestMs; });

    Timing find{QStringLiteral("findFiles")};
    timeIt(find, rounds, [&]() -> qsizetype {
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&workspace).findFiles({kPattern, QString(), 10000}, {});
        return outcome.ok ? outcome.count : -1;
    });
    Timing rgFiles{QStringLiteral("rg --files -g '%1'").arg(kPattern)};
    timeIt(rgFiles, rounds, [&] {
        return rgProgram.isEmpty() ? qsizetype(-1)
                                   : countLines(rgProgram, {QStringLiteral("--files"), QStringLiteral("-g"), kPattern},
                                                root);
    });
    std::printf("\nfile find '%s'\n", qPrintable(kPattern));
    printTable({&find, &rgFiles}, [&](const Timing &t) { return t.bestMs / rgFiles.bestMs; });
    std::printf("\nratio = time / plain rg time (above 1: slower than rg)\n");
    return 0;
}
