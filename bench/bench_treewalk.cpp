// Walks and ignore-matches a generated tree through LocalFileBackend and
// FileTreeWalk, and times `git ls-files --others --exclude-standard` and
// `rg --files` on the same tree.
//
//   bench_treewalk [file-count=100000] [rounds=3]

#include "core/search/ignorematcher.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/localfilebackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <climits>
#include <cstdio>
#include <functional>

namespace {
struct Timing {
    QString name;
    double bestMs = -1;
    qsizetype files = 0;
    bool available = true;
};

bool touch(const QString &path, const QByteArray &content = QByteArray())
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(content);
    return true;
}

// Four levels of folders with source files, plus ignored build output, logs and
// dependency folders that every tool has to leave out the same way.
qsizetype generateTree(const QString &root, int fileCount)
{
    touch(root + QStringLiteral("/.gitignore"), "build/\n*.log\nnode_modules/\n");
    const int perDir = 50;
    int made = 0;
    int ignored = 0;
    for (int a = 0; made < fileCount; ++a) {
        const QString top = root + QStringLiteral("/pkg%1").arg(a);
        QDir().mkpath(top);
        touch(top + QStringLiteral("/.gitignore"), "*.tmpout\ngenerated/\n");
        for (int b = 0; b < 10 && made < fileCount; ++b) {
            for (int c = 0; c < 10 && made < fileCount; ++c) {
                const QString dir = top + QStringLiteral("/mod%1/part%2").arg(b).arg(c);
                QDir().mkpath(dir);
                for (int f = 0; f < perDir && made < fileCount; ++f, ++made)
                    touch(dir + QStringLiteral("/file%1.cpp").arg(f));
                touch(dir + QStringLiteral("/run.log"));
                touch(dir + QStringLiteral("/x.tmpout"));
                ignored += 2;
            }
            const QString build = top + QStringLiteral("/mod%1/build").arg(b);
            const QString generated = top + QStringLiteral("/mod%1/generated").arg(b);
            QDir().mkpath(build);
            QDir().mkpath(generated);
            for (int f = 0; f < 20; ++f, ignored += 2) {
                touch(build + QStringLiteral("/obj%1.cpp").arg(f));
                touch(generated + QStringLiteral("/gen%1.cpp").arg(f));
            }
        }
        const QString deps = top + QStringLiteral("/node_modules/lib");
        QDir().mkpath(deps);
        for (int f = 0; f < 50; ++f, ++ignored)
            touch(deps + QStringLiteral("/dep%1.js").arg(f));
    }
    return ignored;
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

qsizetype countLines(const QString &program, const QStringList &args, const QString &dir)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return -1;
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(program, args);
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        return -1;
    return process.readAllStandardOutput().count('\n');
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 3;

    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
    const qsizetype ignored = generateTree(root, fileCount);
    QProcess::execute(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), root});
    std::printf("%d kept files, %lld ignored\n\n", fileCount, static_cast<long long>(ignored));

    Timing walk{QStringLiteral("FileTreeWalk + IgnoreMatcher")};
    timeIt(walk, rounds, [&] {
        LocalFileBackend backend;
        backend.setRoot(root);
        IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(root);
        FileTreeWalk::Options options;
        options.maxFiles = INT_MAX;
        options.maxDirectories = INT_MAX;
        qsizetype files = 0;
        for (const FileTreeWalk::Entry &entry : FileTreeWalk::walk(&backend, root, &matcher, options))
            files += entry.isFile ? 1 : 0;
        return files;
    });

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

    std::printf("%-44s %10s %10s %8s\n", "tool", "best ms", "files", "ratio");
    for (const Timing *t : {&walk, &bare, &git, &rg}) {
        if (!t->available) {
            std::printf("%-44s %10s\n", qPrintable(t->name), "n/a");
            continue;
        }
        std::printf("%-44s %10.1f %10lld %8.2f\n", qPrintable(t->name), t->bestMs, static_cast<long long>(t->files),
                    walk.bestMs / t->bestMs);
    }
    std::printf("\nratio = walk time / tool time (above 1: the walk is slower)\n");
    std::printf("git also lists the untracked .gitignore files; the walk and rg leave hidden files out.\n");
    return 0;
}
