// search.grep through ToolRegistry::invoke (arguments checked, permission and
// capability checked, events published, the search, the result turned into
// JSON) beside `rg --json` with the same flags on a copy of a tree (default
// /usr/include; copied, since the registry writes large results to a file
// inside the workspace). Prints each side's
// best time, the ratio and the tool layer's overhead over a direct
// WorkspaceSearch::grep call.
//
//   bench_searchtools [folder] [rounds]

#include "bench/benchtiming.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/search/workspacesearch.h"
#include "core/tools/search/searchtools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Query {
    const char *text;
    int maxResults;
};

// An absent literal (every file read), a rare one and a common one cut at
// the tool's limits.
const Query kQueries[] = {{"qqzzxabsentliteral", 200}, {"pthread_mutex_timedlock", 200}, {"define", 200},
                          {"define", 2000}};

bool runRg(const QString &rg, const QString &root, const char *text, int *lines)
{
    QProcess process;
    process.setWorkingDirectory(root);
    process.start(rg, {QStringLiteral("--json"), QStringLiteral("-i"), QStringLiteral("-F"),
                       QStringLiteral("--max-filesize"), QStringLiteral("2M"), QStringLiteral("--no-config"),
                       QStringLiteral("-e"), QString::fromLatin1(text), QStringLiteral("--"), root});
    if (!process.waitForFinished(120000))
        return false;
    *lines = process.readAllStandardOutput().count('\n');
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() <= 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString source = QFileInfo(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/usr/include"))
                               .canonicalFilePath();
    QTemporaryDir copy;
    const QString root = QFileInfo(copy.path()).canonicalFilePath() + QStringLiteral("/tree");
    if (source.isEmpty() || QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-R"), source, root}) != 0) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(source));
        return 1;
    }
    const int rounds = argc > 2 ? qMax(1, atoi(argv[2])) : 5;
    const QString rg = findRipgrepBinary();
    if (rg.isEmpty()) {
        std::fprintf(stderr, "need rg on PATH\n");
        return 1;
    }

    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(root));
        return 1;
    }
    ToolRegistry registry(&permissions, &bus, &workspace);
    registry.registerTool(std::make_unique<SearchGrepTool>(&workspace));

    std::printf("search.grep via ToolRegistry::invoke beside rg --json -i -F on %s (best of %d)\n", qPrintable(root),
                rounds);
    std::printf("(a copy of %s)\n", qPrintable(source));
    std::printf("%-26s %6s %10s %10s %10s %8s %10s\n", "query", "limit", "rg ms", "direct ms", "tool ms", "tool/rg",
                "overhead");
    bool wrong = false;
    for (const Query &query : kQueries) {
        int rgLines = 0;
        int directHits = -1;
        int hits = 0;
        const BenchTiming::PairMs pair = BenchTiming::bestPairMs(
            rounds, [&] { return runRg(rg, root, query.text, &rgLines); },
            [&] {
                const ToolResult result = registry.invoke(
                    QStringLiteral("search.grep"),
                    QJsonObject{{QStringLiteral("query"), QString::fromLatin1(query.text)},
                                {QStringLiteral("max_results"), query.maxResults}});
                // -1: the registry wrote the large result to a file.
                hits = result.data.value(QStringLiteral("count")).toInt(-1);
                return result.ok;
            });
        const double direct = BenchTiming::bestMs(rounds, [&] {
            WorkspaceGrepQuery grep;
            grep.query = QString::fromLatin1(query.text);
            grep.max_results = query.maxResults;
            const WorkspaceSearchOutcome outcome = WorkspaceSearch(&workspace).grep(grep, {});
            directHits = outcome.count;
            return outcome.ok;
        });
        if (pair.first < 0 || pair.second < 0 || direct < 0) {
            std::printf("%-26s failed\n", query.text);
            wrong = true;
            continue;
        }
        // The tool answers what the search it wraps answers.
        if (hits >= 0 && hits != directHits) {
            std::printf("%-26s WRONG: the tool listed %d hits, the search %d\n", query.text, hits, directHits);
            wrong = true;
        }
        std::printf("%-26s %6d %10.1f %10.1f %10.1f %8.2f %9.1f%%   (hits %d, rg lines %d)\n", query.text,
                    query.maxResults, pair.first, direct, pair.second, pair.second / pair.first,
                    100.0 * (pair.second - direct) / direct, hits, rgLines);
    }
    std::printf("\ntool/rg: time over plain rg (above 1: slower); rg prints every match, the tool stops at its "
                "limit.\noverhead: invoke over a direct WorkspaceSearch::grep call (hits -1: the registry spilled the result to "
                "a file, which the overhead includes).\n");
    if (wrong) {
        std::printf("FAILED: a call failed or answered a wrong count above\n");
        return 1;
    }
    return 0;
}
