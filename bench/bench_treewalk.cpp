// Walks and ignore-matches a generated tree through LocalFileBackend and
// FileTreeWalk, and times `git ls-files --others --exclude-standard` and
// `rg --files` on the same tree.
//
//   bench_treewalk [file-count=100000] [rounds=3]

#include "bench/benchtree.h"
#include "core/search/ignorematcher.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/localfilebackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <climits>
#include <cstdio>

using namespace BenchTree;

namespace {
const Layout kLayout = sourceTreeLayout();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 3;

    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    const qsizetype ignored = generateRepository(root, fileCount, kLayout);
    std::printf("%d kept files, %lld ignored\n\n", fileCount, static_cast<long long>(ignored));

    const auto walkWithRules = [&](bool sizes) {
        LocalFileBackend backend;
        backend.setRoot(root);
        IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(root);
        FileTreeWalk::Options options;
        options.maxFiles = INT_MAX;
        options.maxDirectories = INT_MAX;
        options.sizes = sizes;
        qsizetype files = 0;
        for (const FileTreeWalk::Entry &entry : FileTreeWalk::walk(&backend, root, &matcher, options))
            files += entry.isFile ? 1 : 0;
        return files;
    };
    Timing walk{QStringLiteral("FileTreeWalk + IgnoreMatcher")};
    timeIt(walk, rounds, [&] { return walkWithRules(true); });
    Timing noSizes{QStringLiteral("FileTreeWalk + IgnoreMatcher, no sizes")};
    timeIt(noSizes, rounds, [&] { return walkWithRules(false); });

    Timing bare{QStringLiteral("FileTreeWalk without ignore rules")};
    timeIt(bare, rounds, [&] {
        LocalFileBackend backend;
        FileTreeWalk::Options options;
        options.maxFiles = INT_MAX;
        options.maxDirectories = INT_MAX;
        qsizetype files = 0;
        for (const FileTreeWalk::Entry &entry : FileTreeWalk::walk(&backend, root, nullptr, options))
            files += entry.isFile ? 1 : 0;
        return files;
    });

    Timing git{QStringLiteral("git ls-files --others --exclude-standard")};
    timeIt(git, rounds, [&] {
        return countLines(QStringLiteral("git"),
                          {QStringLiteral("ls-files"), QStringLiteral("--others"), QStringLiteral("--exclude-standard"),
                           QStringLiteral("-o")},
                          root);
    });

    Timing rg{QStringLiteral("rg --files")};
    timeIt(rg, rounds, [&] { return countLines(QStringLiteral("rg"), {QStringLiteral("--files")}, root); });

    printTable({&walk, &noSizes, &bare, &git, &rg}, [&](const Timing &t) { return walk.bestMs / t.bestMs; });
    std::printf("\nratio = walk time / tool time (above 1: the walk is slower)\n");
    std::printf("git also lists the untracked .gitignore files; the walk and rg leave hidden files out.\n");
    return 0;
}
