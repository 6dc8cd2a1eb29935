#pragma once

// The generated workspace tree and the timing loop the listing benchmarks share.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <initializer_list>

namespace BenchTree {

struct Timing {
    QString name;
    double bestMs = -1;
    qsizetype files = 0;
    bool available = true;
};

// Best of `rounds` runs; `run` answers the number of files found, or -1 when
// the tool is not there.
inline void timeIt(Timing &timing, int rounds, const std::function<qsizetype()> &run)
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

// Lines a program prints when run in `dir`, or -1 when it is missing or fails.
inline qsizetype countLines(const QString &program, const QStringList &args, const QString &dir)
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

// One row a timing; `ratio` of a timing that ran.
inline void printTable(std::initializer_list<const Timing *> timings, const std::function<double(const Timing &)> &ratio)
{
    std::printf("%-44s %10s %10s %8s\n", "tool", "best ms", "files", "ratio");
    for (const Timing *t : timings) {
        if (!t->available) {
            std::printf("%-44s %10s\n", qPrintable(t->name), "n/a");
            continue;
        }
        std::printf("%-44s %10.1f %10lld %8.2f\n", qPrintable(t->name), t->bestMs, static_cast<long long>(t->files),
                    ratio(*t));
    }
}

inline bool touch(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(content);
    return true;
}

// What stands beside the kept sources: the files a listing has to leave out.
struct Layout {
    QByteArray rootIgnore;
    QByteArray packageIgnore;
    QByteArray fileContent;
    // Beside the sources of every part folder.
    QStringList partExtras;
    // Folders of each module holding 20 files; the name pattern takes their number as %1.
    QList<QPair<QString, QString>> moduleFolders;
    // The 50 files of each package's node_modules/lib; %1 takes their number when it stands in the name.
    QString dependencyName;
};

// Four levels of folders with source files, plus ignored build output, logs and
// dependency folders that every tool has to leave out the same way.
inline Layout sourceTreeLayout()
{
    return Layout{"build/\n*.log\nnode_modules/\n",
                  "*.tmpout\ngenerated/\n",
                  QByteArray(),
                  {QStringLiteral("run.log"), QStringLiteral("x.tmpout")},
                  {{QStringLiteral("build"), QStringLiteral("obj%1.cpp")},
                   {QStringLiteral("generated"), QStringLiteral("gen%1.cpp")}},
                  QStringLiteral("dep%1.js")};
}

// `fileCount` kept files pkgA/modB/partC/fileF.<kind>, 5 to 95 a folder and
// of six kinds, 10 parts a module and 10 modules a package, with what
// `layout` adds beside them (ignore files at the root and in every package).
// Answers how many files were written besides the kept ones.
inline qsizetype generate(const QString &root, int fileCount, const Layout &layout)
{
    const auto numbered = [](const QString &pattern, int n) {
        return pattern.contains(QLatin1String("%1")) ? pattern.arg(n) : pattern;
    };
    touch(root + QStringLiteral("/.gitignore"), layout.rootIgnore);
    int made = 0;
    qsizetype extra = 0;
    for (int a = 0; made < fileCount; ++a) {
        const QString top = root + QStringLiteral("/pkg%1").arg(a);
        QDir().mkpath(top);
        touch(top + QStringLiteral("/.gitignore"), layout.packageIgnore);
        for (int b = 0; b < 10 && made < fileCount; ++b) {
            for (int c = 0; c < 10 && made < fileCount; ++c) {
                const QString dir = top + QStringLiteral("/mod%1/part%2").arg(b).arg(c);
                QDir().mkpath(dir);
                // Mixed like a real repository: 5 to 95 files a folder, six kinds.
                static const char *const kinds[] = {"cpp", "h", "py", "md", "json", "ts"};
                const int perFolder = 5 + (a * 37 + b * 13 + c * 29) % 91;
                for (int f = 0; f < perFolder && made < fileCount; ++f, ++made)
                    touch(dir + QStringLiteral("/file%1.%2").arg(f).arg(QLatin1String(kinds[(f + c) % 6])),
                          layout.fileContent);
                for (const QString &name : layout.partExtras)
                    touch(dir + QLatin1Char('/') + name, layout.fileContent);
                extra += layout.partExtras.size();
            }
            for (const auto &[folder, pattern] : layout.moduleFolders) {
                const QString path = top + QStringLiteral("/mod%1/").arg(b) + folder;
                QDir().mkpath(path);
                for (int f = 0; f < 20; ++f, ++extra)
                    touch(path + QLatin1Char('/') + numbered(pattern, f), layout.fileContent);
            }
        }
        const QString deps = top + QStringLiteral("/node_modules/lib");
        QDir().mkpath(deps);
        for (int f = 0; f < 50; ++f, ++extra)
            touch(deps + QLatin1Char('/') + numbered(layout.dependencyName, f), layout.fileContent);
    }
    return extra;
}

// The generated tree as a git repository, so its ignore files count for git
// and ripgrep too; answers the number of ignored files.
inline qsizetype generateRepository(const QString &root, int fileCount, const Layout &layout)
{
    std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
    const qsizetype ignored = generate(root, fileCount, layout);
    QProcess::execute(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), root});
    return ignored;
}

} // namespace BenchTree
