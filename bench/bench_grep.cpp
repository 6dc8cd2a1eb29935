// Times the agent's Grep tool in content mode with two lines of context and
// 200 hits beside `rg -C 2` on the same generated tree; then, on a copy of a
// real tree (/usr/include unless named), Grep's files and content modes beside
// `rg -l` and `rg -C 2`: the whole search is counted in both modes, so the
// totals cost one full ripgrep pass however short the page. Both modes are
// timed again once the copy's folders are as old as a user's (unchanged for
// longer than the tool's settled age), and once the workspace's index is built and its watches trusted,
// as in the application, where ripgrep is named only the files the index
// cannot rule out.
//
//   bench_grep [file-count=100000] [rounds=5] [tree=/usr/include|generated|none]
//
// The hits sit ten to a file in twenty files of about 400 KB, so that the
// context lines cost what reading those files costs: once per file and call.
// A second row reads each file once per hit, as the context would without
// sharing the read between the hits of one file.

#include "bench/benchindex.h"
#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/tools/rivode/rivodegreptool.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>

using namespace BenchTree;

namespace {

const QString kMarker = QStringLiteral("grep_bench_marker");
constexpr int kHotFiles = 20;
constexpr int kHitsPerFile = 10;

void writeHotFiles(const QString &root)
{
    QByteArray filler;
    for (int i = 0; i < 400; ++i)
        filler += "    const std::string value = compute(argument, other_argument, third_argument);\n";
    for (int f = 0; f < kHotFiles; ++f) {
        QByteArray content;
        for (int h = 0; h < kHitsPerFile; ++h)
            content += filler + "    // " + kMarker.toUtf8() + ' ' + QByteArray::number(h) + '\n';
        content += filler;
        const QString dir = root + QStringLiteral("/hot%1").arg(f);
        QDir().mkpath(dir);
        touch(dir + QStringLiteral("/big.cpp"), content);
    }
}

// Grep's answers in files and content mode, and rg -l's file count.
struct ModeTotals {
    qint64 files = -1;
    qint64 matches = -1;
    qsizetype rgFiles = 0;
    // Every row ran: a failed run is no figure.
    bool ran = true;
};

// Grep in files and content mode beside rg -l and rg -C 2, taken in turn;
// `when` ends the names of Grep's rows.
ModeTotals timeModes(RivodeGrepTool &tool, const QString &root, const QString &pattern, const QString &when,
                     int rounds)
{
    const QJsonObject files{{QStringLiteral("pattern"), pattern},
                            {QStringLiteral("output_mode"), QStringLiteral("files_with_matches")}};
    const QJsonObject content{{QStringLiteral("pattern"), pattern}, {QStringLiteral("-C"), 2}};
    const QString rgPath = QStandardPaths::findExecutable(QStringLiteral("rg"));
    ModeTotals totals;
    Timing grepFiles{QStringLiteral("Grep files_with_matches") + when};
    Timing rgFiles{QStringLiteral("rg -l")};
    Timing grepContent{QStringLiteral("Grep -C 2") + when};
    Timing rgContent{QStringLiteral("rg -C 2")};
    rgFiles.available = rgContent.available = !rgPath.isEmpty();
    const auto rgRun = [&](QStringList args) {
        args << pattern << QStringLiteral(".");
        return countLines(rgPath, args, root);
    };
    const auto grepRun = [&](const QJsonObject &args, const QString &listKey, const QString &totalKey,
                             qint64 &total) {
        const ToolResult r = tool.execute(args, ToolExecutionContext());
        total = r.data.value(totalKey).toInteger(-1);
        return r.ok ? qsizetype(r.data.value(listKey).toArray().size()) : qsizetype(-1);
    };
    timeInTurn({{&grepFiles,
                 [&] {
                     return grepRun(files, QStringLiteral("files"), QStringLiteral("total_files"), totals.files);
                 }},
                {&rgFiles, [&] { return rgRun({QStringLiteral("-l")}); }},
                {&grepContent,
                 [&] {
                     return grepRun(content, QStringLiteral("matches"), QStringLiteral("total_matches"),
                                    totals.matches);
                 }},
                {&rgContent,
                 [&] {
                     return rgRun({QStringLiteral("-C"), QStringLiteral("2"), QStringLiteral("-n"),
                                   QStringLiteral("--no-heading")});
                 }}},
               rounds);
    printTable({&grepFiles, &rgFiles}, [&](const Timing &t) { return t.bestMs / rgFiles.bestMs; });
    printTable({&grepContent, &rgContent}, [&](const Timing &t) { return t.bestMs / rgContent.bestMs; });
    totals.rgFiles = rgFiles.files;
    totals.ran = grepFiles.available && rgFiles.available && grepContent.available && rgContent.available;
    return totals;
}

// Grep in files and content mode over `root` beside ripgrep's own answers,
// before the index and once it is ready; false on a failed run or a wrong
// answer.
bool timeRealTree(const QString &root, const QElapsedTimer &copied, int rounds)
{
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::printf("cannot open %s\n", qPrintable(root));
        return false;
    }
    RivodeGrepTool tool(&workspace);
    const QString pattern = QStringLiteral("size_t");
    std::printf("\n%s, pattern %s\n", qPrintable(root), qPrintable(pattern));
    const ModeTotals before = timeModes(tool, root, pattern, QStringLiteral(" (200 listed)"), rounds);
    std::printf("Grep's totals: %lld files, %lld matching lines; rg -l lists %lld files\n",
                static_cast<long long>(before.files), static_cast<long long>(before.matches),
                static_cast<long long>(before.rgFiles));
    // The copy's folders are seconds old, so each search looks their ignore
    // files up anew; a user's tree has not changed for longer than that.
    QThread::msleep(static_cast<unsigned long>(qMax<qint64>(0, kSettledFolderAgeMs - copied.elapsed() + 500)));
    // Grep leaves out the folders every engine skips by name, which rg
    // searches: its total is rg's with those folders left out too.
    QStringList rgArgs{QStringLiteral("-l")};
    for (const QString &name : WorkspaceSearch::defaultSkipDirectoryNames())
        rgArgs << QStringLiteral("-g") << QLatin1Char('!') + name + QLatin1Char('/');
    rgArgs << pattern << QStringLiteral(".");
    const qsizetype expectedFiles = countLines(QStandardPaths::findExecutable(QStringLiteral("rg")), rgArgs, root);
    std::printf("expected files: %lld (rg -l with the skipped folders left out)\n",
                static_cast<long long>(expectedFiles));
    bool right = before.ran && expectedFiles > 0 && before.files == expectedFiles;
    std::printf("\nthe copy's folders settled (unchanged for %lld ms)\n", static_cast<long long>(kSettledFolderAgeMs));
    const ModeTotals settled = timeModes(tool, root, pattern, QStringLiteral(" (200 listed)"), rounds);
    right = right && settled.ran && settled.files == before.files && settled.matches == before.matches;

    BenchIndex::ReadyIndex ready(workspace);
    if (!ready.build()) {
        std::printf("the index's watches were not trusted after %lld ms\n", static_cast<long long>(ready.waitedMs));
        return false;
    }
    std::printf("\nonce indexed (goal: files mode <= 1x rg -l)\n");
    const ModeTotals after = timeModes(tool, root, pattern, QStringLiteral(", index ready"), rounds);
    std::printf("Grep's totals once indexed: %lld files, %lld matching lines (%s)\n",
                static_cast<long long>(after.files), static_cast<long long>(after.matches),
                after.files == before.files && after.matches == before.matches
                    ? "as without the index"
                    : "DIFFER from the search without the index");
    return right && after.ran && after.files == before.files && after.matches == before.matches;
}

// The context as it would be without sharing: every hit reads its file.
qsizetype perHitReads(WorkspaceService &workspace, const QJsonArray &hits)
{
    qsizetype reads = 0;
    for (const QJsonValue &hit : hits) {
        const PathResolveResult resolved =
            workspace.resolvePath(hit.toObject().value(QStringLiteral("path")).toString(), PathAccess::Read);
        const FileIoResult read = workspace.fileBackend()->read(resolved.absolutePath, 0, RivodeGrepTool::kContextReadBytes);
        if (read.ok && !read.data.split('\n').isEmpty())
            ++reads;
    }
    return reads;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 5;

    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    Layout layout = sourceTreeLayout();
    layout.fileContent = "#include <vector>\nint value() { return 42; }\n// nothing to see here\n";
    (void)generateRepository(root, fileCount, layout);
    writeHotFiles(root);

    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::printf("cannot open %s\n", qPrintable(root));
        return 1;
    }
    RivodeGrepTool tool(&workspace);
    const QJsonObject query{{QStringLiteral("pattern"), kMarker}, {QStringLiteral("-C"), 2}};

    QJsonArray plainHits;
    Timing grep{QStringLiteral("Grep -C 2 (200 hits)")};
    Timing plain{QStringLiteral("Grep without context")};
    Timing perHit{QStringLiteral("Grep without context + a read per hit")};
    Timing rg{QStringLiteral("rg -C 2")};
    const QString rgPath = QStandardPaths::findExecutable(QStringLiteral("rg"));
    rg.available = !rgPath.isEmpty();
    timeInTurn({{&grep,
                 [&] {
                     const ToolResult r = tool.execute(query, ToolExecutionContext());
                     return r.ok ? qsizetype(r.data.value(QStringLiteral("matches")).toArray().size()) : -1;
                 }},
                {&plain,
                 [&] {
                     const ToolResult r = tool.execute({{QStringLiteral("pattern"), kMarker}}, ToolExecutionContext());
                     plainHits = r.data.value(QStringLiteral("matches")).toArray();
                     return r.ok ? qsizetype(plainHits.size()) : -1;
                 }},
                {&perHit,
                 [&] {
                     const ToolResult r = tool.execute({{QStringLiteral("pattern"), kMarker}}, ToolExecutionContext());
                     return r.ok ? perHitReads(workspace, r.data.value(QStringLiteral("matches")).toArray()) : -1;
                 }},
                {&rg,
                 [&] {
                     return countLines(rgPath, {QStringLiteral("-C"), QStringLiteral("2"), QStringLiteral("-n"),
                                                QStringLiteral("--no-heading"), kMarker, QStringLiteral(".")},
                                       root);
                 }}},
               rounds);

    printTable({&grep, &plain, &perHit, &rg}, [&](const Timing &t) { return t.bestMs / rg.bestMs; });
    std::printf("\n\"files\" is entries (Grep) or output lines (rg); ratio = time / rg time (above 1: slower than rg)\n");
    std::printf("hits without context: %lld (expected %d)\n", static_cast<long long>(plainHits.size()),
                kHotFiles * kHitsPerFile);

    bool right = grep.available && plain.available && perHit.available && rg.available
        && plainHits.size() == kHotFiles * kHitsPerFile;
    const QString tree = args.size() > 3 ? args.at(3) : QString();
    if (tree != QLatin1String("none")) {
        QTemporaryDir treeTemp;
        const QString copy = prepareTree(tree, treeTemp);
        QElapsedTimer copied;
        copied.start();
        right = timeRealTree(copy, copied, rounds) && right;
    }
    if (!right) {
        std::printf("FAILED: a run failed or answered a wrong count above\n");
        return 1;
    }
    return 0;
}
