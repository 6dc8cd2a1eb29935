// Walks and ignore-matches a generated tree through LocalFileBackend and
// FileTreeWalk, and times `git ls-files --others --exclude-standard` and
// `rg --files` on the same tree, in this process and as child processes
// whose peak memory is compared too.
//
//   bench_treewalk [file-count=100000] [rounds=3] [existing-tree]
//   bench_treewalk --generate <folder> [file-count=100000]
//   bench_treewalk --walk <folder> [no-sizes] [list]   (the child: prints the files)

#include "bench/benchtree.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/localfilebackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <climits>
#include <cstdio>

using namespace BenchTree;

namespace {
// Shared by --generate and the benchmark itself, so a tree made beforehand has the same layout as
// one made for a single run.
const Layout kLayout = sourceTreeLayout();

// The whole list, or (`each`) the entries handed over one at a time.
qsizetype walkWithRules(const QString &root, bool sizes, bool each, FILE *out)
{
    LocalFileBackend backend;
    backend.setRoot(root);
    // The rules are loaded anew on every call, so each timed run pays for reading them as well as
    // for the walk.
    IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(root);
    FileTreeWalk::Options options;
    // Both limits are raised to the largest int so that no cap ends the walk early; a shortened
    // list could not be compared with rg's count.
    options.maxFiles = INT_MAX;
    options.maxDirectories = INT_MAX;
    options.sizes = sizes;
    qsizetype files = 0;
    // Both modes below go through this one function, so they count and print alike. Directories
    // are passed over because rg and git list files only.
    const auto take = [&](const FileTreeWalk::Entry &entry) {
        if (!entry.isFile)
            return true;
        ++files;
        // The timed runs in this process pass null and only count. The child passes stdout and
        // prints one path per line, which lets its line count be compared with rg's.
        if (out) {
            const QByteArray path = entry.relativePath.toUtf8();
            std::fwrite(path.constData(), 1, size_t(path.size()), out);
            std::fputc('\n', out);
        }
        return true;
    };
    // walkEach hands over entries as it goes, while walk builds the complete list before the first
    // one is taken. The child runs measure what that list adds to peak memory.
    if (each) {
        FileTreeWalk::walkEach(&backend, root, &matcher, options, take);
    } else {
        for (const FileTreeWalk::Entry &entry : FileTreeWalk::walk(&backend, root, &matcher, options))
            take(entry);
    }
    return files;
}
}

int main(int argc, char **argv)
{
    // Has to exist before arguments() and applicationFilePath() are used.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The words after the folder may come in either order. Without them the child reads sizes and
    // uses walkEach; "no-sizes" turns the first off and "list" switches to the whole list.
    if (args.size() > 2 && args.at(1) == QLatin1String("--walk"))
        return walkWithRules(args.at(2), !args.contains(QLatin1String("no-sizes")), !args.contains(QLatin1String("list")),
                             stdout) >= 0
            ? 0
            : 1;
    if (args.size() > 2 && args.at(1) == QLatin1String("--generate")) {
        // The folder is made first because canonicalPath() returns an empty string for a path that
        // does not exist.
        QDir().mkpath(args.at(2));
        generateRepository(QDir(args.at(2)).canonicalPath(), args.size() > 3 ? args.at(3).toInt() : 100000, kLayout);
        return 0;
    }
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    // At least one round is run: "0" or a word that is not a number becomes 0 in toInt() and is
    // raised to 1.
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 3;

    QTemporaryDir temp;
    // An existing tree given as the third argument is walked in place, and the file count before
    // it then goes unused.
    QString root = args.value(3);
    if (root.isEmpty()) {
        root = QDir(temp.path()).canonicalPath();
        const qsizetype ignored = generateRepository(root, fileCount, kLayout);
        std::printf("%d kept files, %lld ignored\n\n", fileCount, static_cast<long long>(ignored));
    }

    Timing walk{QStringLiteral("FileTreeWalk + IgnoreMatcher")};
    Timing noSizes{QStringLiteral("FileTreeWalk + IgnoreMatcher, no sizes")};
    Timing bare{QStringLiteral("FileTreeWalk without ignore rules")};
    Timing git{QStringLiteral("git ls-files --others --exclude-standard")};
    Timing rg{QStringLiteral("rg --files")};
    // Looked up once, so that no timed run pays for a PATH search.
    const QString rgPath = QStandardPaths::findExecutable(QStringLiteral("rg"));
    const QString gitPath = QStandardPaths::findExecutable(QStringLiteral("git"));
    const QStringList gitArgs{QStringLiteral("ls-files"), QStringLiteral("--others"),
                              QStringLiteral("--exclude-standard")};
    // Returns the number of printed lines as the file count. Peak memory is left out here and
    // taken by the child runs further down.
    const auto runRg = [&] { return runMeasured(rgPath, {QStringLiteral("--files")}, root, PeakMemory::Skip).lines; };
    timeInTurn({{&walk, [&] { return walkWithRules(root, true, false, nullptr); }},
                {&rg, runRg},
                {&noSizes, [&] { return walkWithRules(root, false, false, nullptr); }},
                {&bare,
                 [&] {
                     // A null matcher means nothing is ignored, so this count also holds the files
                     // the rules would drop. That is why it is not compared with rg's below.
                     LocalFileBackend backend;
                     FileTreeWalk::Options options;
                     options.maxFiles = INT_MAX;
                     options.maxDirectories = INT_MAX;
                     qsizetype files = 0;
                     for (const FileTreeWalk::Entry &entry : FileTreeWalk::walk(&backend, root, nullptr, options))
                         files += entry.isFile ? 1 : 0;
                     return files;
                 }},
                {&git, [&] { return runMeasured(gitPath, gitArgs, root, PeakMemory::Skip).lines; }}},
               rounds);

    // With a walk of 300 ms and rg at 200 ms the ratio is 1.5; rg's own row is 1.
    printTable({&walk, &noSizes, &bare, &git, &rg}, [&](const Timing &t) { return t.bestMs / rg.bestMs; });
    // The walk with the rules lists what rg lists; a failed run is no figure.
    QStringList wrong;
    for (const Timing *t : {&walk, &noSizes, &bare, &git, &rg}) {
        if (!t->available)
            wrong << t->name + QStringLiteral(" failed");
    }
    // Only the two walks with rules should match rg. A run that failed is skipped, as the loop
    // above has already reported it.
    for (const Timing *t : {&walk, &noSizes}) {
        if (t->available && rg.available && t->files != rg.files)
            wrong << QStringLiteral("%1 listed %2 files, rg %3").arg(t->name).arg(t->files).arg(rg.files);
    }
    std::printf("\nratio = time / rg --files time (above 1: slower than rg)\n");
    std::printf("git also lists the untracked .gitignore files; the walk and rg leave hidden files out.\n");
    std::printf("sizes cost one stat per file, which neither rg nor git does.\n\n");

    // This program starts itself with --walk, so the walk gets a process and a memory peak of its
    // own.
    const QString self = QCoreApplication::applicationFilePath();
    // One file, so that rg too ends with success.
    QTemporaryDir empty;
    const QString emptyFolder = QDir(empty.path()).canonicalPath();
    touch(emptyFolder + QStringLiteral("/only.txt"), QByteArray());
    // The order matters: rows 0, 3, 4 and 5 are picked by index below, and rows 0 to 2 are checked
    // against rg. A row put in between shifts them all.
    QList<MeasuredRow> rows{
        {QStringLiteral("walkEach, sizes"), [&] { return runMeasured(self, {QStringLiteral("--walk"), root}, root); }},
        {QStringLiteral("walkEach, no sizes"),
         [&] { return runMeasured(self, {QStringLiteral("--walk"), root, QStringLiteral("no-sizes")}, root); }},
        {QStringLiteral("walk (whole list), sizes"),
         [&] { return runMeasured(self, {QStringLiteral("--walk"), root, QStringLiteral("list")}, root); }},
        {QStringLiteral("walkEach on a folder of one file"),
         [&] { return runMeasured(self, {QStringLiteral("--walk"), emptyFolder}, emptyFolder); }},
        {QStringLiteral("rg --files"), [&] { return runMeasured(rgPath, {QStringLiteral("--files")}, root); }},
        {QStringLiteral("rg --files on a folder of one file"),
         [&] { return runMeasured(rgPath, {QStringLiteral("--files")}, emptyFolder); }},
        {QStringLiteral("git ls-files --others --exclude-standard"),
         [&] { return runMeasured(gitPath, gitArgs, root); }},
    };
    measureInTurn(rows, rounds);
    // These refer into the list, so nothing may be added to or removed from rows from here on.
    const MeasuredRow &walkEach = rows.at(0);
    const MeasuredRow &walkIdle = rows.at(3);
    const MeasuredRow &rgRow = rows.at(4);
    const MeasuredRow &rgIdle = rows.at(5);
    printMeasured(rows, rgRow);
    for (const MeasuredRow &row : std::as_const(rows)) {
        // A negative best time marks a row without a successful run.
        if (row.bestMs < 0)
            wrong << row.name + QStringLiteral(" failed");
    }
    for (int i : {0, 1, 2}) {
        if (rows.at(i).lines != rgRow.lines)
            wrong << QStringLiteral("%1 printed %2 paths, rg %3").arg(rows.at(i).name).arg(rows.at(i).lines).arg(rgRow.lines);
    }
    // The idle peaks serve as baselines only if both programs really listed the single file.
    if (walkIdle.lines != 1 || rgIdle.lines != 1)
        wrong << QStringLiteral("the folder of one file listed %1 (walk) and %2 (rg)").arg(walkIdle.lines).arg(rgIdle.lines);
    std::printf("\nratios against rg --files, each program in a process of its own printing its paths\n");
    // Most of an idle process of ours is the shared Qt libraries the
    // application maps anyway; what the walk itself costs is its growth.
    // A peak missing on any side (no GNU time, a failed run) leaves no growth to show.
    const long ours = walkEach.maxRssKb - walkIdle.maxRssKb;
    // For example, peaks of 60000 and 45000 KiB for walkEach give 15000, 20000 and 10000 for rg
    // give 10000, and the ratio is 1.50. The check below also keeps the divisor above zero.
    const long theirs = rgRow.maxRssKb - rgIdle.maxRssKb;
    if (walkEach.maxRssKb > 0 && walkIdle.maxRssKb > 0 && rgRow.maxRssKb > 0 && rgIdle.maxRssKb > 0 && theirs > 0)
        std::printf("memory above an idle run: walkEach %ld KiB, rg %ld KiB, ratio %.2f\n", ours, theirs,
                    double(ours) / double(theirs));
    // Problems are gathered and reported last, so the tables are still printed, and the exit code
    // tells a script that the figures do not count.
    if (!wrong.isEmpty()) {
        std::printf("FAILED: %s\n", qPrintable(wrong.join(QStringLiteral("; "))));
        return 1;
    }
    return 0;
}
