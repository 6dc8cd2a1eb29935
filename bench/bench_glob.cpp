// Times fs.glob on a generated tree against `rg --files -g <pattern>` on the
// same tree, through both of the tool's engines (ripgrep and its own walk).
//
//   bench_glob [file-count=100000] [rounds=3]

#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/tools/fsglobtool.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {
struct Timing {
    QString name;
    double bestMs = -1;
    qsizetype files = 0;
    bool available = true;
};

void touch(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("x\n");
}

// Folders of source files beside ignored output, logs and dependency folders.
void generateTree(const QString &root, int fileCount)
{
    QFile ignore(root + QStringLiteral("/.gitignore"));
    if (ignore.open(QIODevice::WriteOnly))
        ignore.write("*.log\n");
    int made = 0;
    for (int a = 0; made < fileCount; ++a) {
        const QString top = root + QStringLiteral("/pkg%1").arg(a);
        QDir().mkpath(top);
        QFile nested(top + QStringLiteral("/.gitignore"));
        if (nested.open(QIODevice::WriteOnly))
            nested.write("generated/\n");
        for (int b = 0; b < 10 && made < fileCount; ++b) {
            for (int c = 0; c < 10 && made < fileCount; ++c) {
                const QString dir = top + QStringLiteral("/mod%1/part%2").arg(b).arg(c);
                QDir().mkpath(dir);
                for (int f = 0; f < 50 && made < fileCount; ++f, ++made)
                    touch(dir + QStringLiteral("/file%1.cpp").arg(f));
                touch(dir + QStringLiteral("/run.log"));
            }
            const QString generated = top + QStringLiteral("/mod%1/generated").arg(b);
            QDir().mkpath(generated);
            for (int f = 0; f < 20; ++f)
                touch(generated + QStringLiteral("/file7.cpp%1").arg(f));
        }
        const QString deps = top + QStringLiteral("/node_modules/lib");
        QDir().mkpath(deps);
        for (int f = 0; f < 50; ++f)
            touch(deps + QStringLiteral("/file7.cpp"));
    }
}

void timeIt(Timing &timing, int rounds, const std::function<qsizetype()> &run)
{
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const qsizetype files = run();
        const double ms = timer.nsecsElapsed() / 1e6;
        if (files < 0) {
            timing.available = false;
            return;
        }
        timing.files = files;
        if (timing.bestMs < 0 || ms < timing.bestMs)
            timing.bestMs = ms;
    }
}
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
    std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
    generateTree(root, fileCount);
    QProcess::execute(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), root});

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

    std::printf("%-44s %10s %10s %8s\n", "tool", "best ms", "files", "ratio");
    for (const Timing *t : {&viaRipgrep, &viaWalk, &rg}) {
        if (!t->available) {
            std::printf("%-44s %10s\n", qPrintable(t->name), "n/a");
            continue;
        }
        std::printf("%-44s %10.1f %10lld %8.2f\n", qPrintable(t->name), t->bestMs, static_cast<long long>(t->files),
                    t->bestMs / rg.bestMs);
    }
    std::printf("\nratio = time / plain rg time (above 1: slower than rg)\n");
    std::printf("rg reads .gitignore itself; fs.glob applies the workspace's ignore rules and checks each match.\n");
    return 0;
}
