// Lists a generated tree with RivodeLs::list, the lister of the agent's Ls
// tool, and times `tree` on the same tree.
//
//   bench_rivodels [file-count=50000] [rounds=5]
//
// The lister stops at 12000 files and 4000 folder listings and renders within
// its character budget; `tree` walks and prints everything.

#include "bench/benchtree.h"
#include "core/tools/rivode/rivodels.h"
#include "core/workspace/localfilebackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

using namespace BenchTree;

namespace {
const Layout kLayout = sourceTreeLayout();

// Counts what `tree` prints, colours turned off by -n. The extra options go before the root.
qsizetype treeFiles(const QStringList &extra, const QString &root)
{
    return countLines(QStringLiteral("tree"), QStringList{QStringLiteral("-n")} + extra + QStringList{root}, root);
}
}

// The two lister rows decide the exit code. The `tree` rows are only for comparison, so a machine
// without `tree`, or with one that doesn't know --gitignore, can still end with 0.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 50000;
    // Text that is no number parses as 0 and is raised to one round.
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 5;

    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
    const qsizetype ignored = generate(root, fileCount, kLayout);
    std::printf("%d kept files, %lld ignored\n\n", fileCount, static_cast<long long>(ignored));

    LocalFileBackend backend;
    backend.setRoot(root);

    // Overwritten by each run of the first case, so the flags printed at the end are those of its
    // last run.
    RivodeLs::Result last;
    Timing ls{QStringLiteral("RivodeLs::list (5000 ms, 10000 chars)")};
    timeIt(ls, rounds, [&] {
        RivodeLs::Options options;
        last = RivodeLs::list(&backend, root, options);
        // The figure is the number of newlines in the listing; -1 marks a run that failed.
        return last.ok ? qsizetype(last.text.count(QLatin1Char('\n'))) : qsizetype(-1);
    });

    Timing lsBig{QStringLiteral("RivodeLs::list (no character cut)")};
    timeIt(lsBig, rounds, [&] {
        RivodeLs::Options options;
        // Only the character budget is lifted, the other options keep their defaults. The
        // difference to the row above is thus the cost of rendering the longer text.
        options.maxOutputChars = 100000000;
        const RivodeLs::Result result = RivodeLs::list(&backend, root, options);
        return result.ok ? qsizetype(result.text.count(QLatin1Char('\n'))) : qsizetype(-1);
    });

    Timing tree{QStringLiteral("tree -n")};
    timeIt(tree, rounds, [&] { return treeFiles({}, root); });

    Timing treeIgnore{QStringLiteral("tree -n --gitignore")};
    timeIt(treeIgnore, rounds, [&] { return treeFiles({QStringLiteral("--gitignore")}, root); });

    // The ratio divides the default listing's time by the row's own: 30 ms against 60 ms for
    // `tree` gives 0.5, and the first row is 1 by definition.
    printTable({&ls, &lsBig, &tree, &treeIgnore}, [&](const Timing &t) { return ls.bestMs / t.bestMs; });
    std::printf("\n\"files\" is the number of output lines; ratio = lister time / tool time (above 1: the lister is "
                "slower)\n");
    std::printf("lister: timed out %s, truncated %s\n", last.timedOut ? "yes" : "no", last.truncated ? "yes" : "no");
    // A larger character budget can't give a shorter listing, so fewer lines in the second case
    // than in the first count as a failure too.
    if (!ls.available || !lsBig.available || ls.files <= 0 || lsBig.files < ls.files) {
        std::printf("FAILED: the lister failed or listed nothing\n");
        return 1;
    }
    return 0;
}
