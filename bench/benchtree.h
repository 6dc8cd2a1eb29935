#pragma once

// The generated workspace tree and the timing loop the listing benchmarks share.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace BenchTree {

struct Timing {
    QString name;
    double bestMs = -1;
    qsizetype files = 0;
    bool available = true;
    // Every successful run's time, for the spread of the rounds.
    QList<double> samplesMs{};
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
        timing.samplesMs.append(ms);
        if (timing.bestMs < 0 || ms < timing.bestMs)
            timing.bestMs = ms;
    }
}

// Every timing's runs taken in turn, round by round, so that a tool and its
// peer see the same machine.
inline void timeInTurn(const QList<QPair<Timing *, std::function<qsizetype()>>> &runs, int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        for (const auto &[timing, run] : runs) {
            if (timing->available)
                timeIt(*timing, 1, run);
        }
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

// One run of a program as a child of its own, started the way a shell starts
// it (no QProcess, stderr to /dev/null): the time to its end, the lines it
// printed and, when asked, its peak resident memory. The memory comes from
// GNU time, forked from a small process: a child forked from this one would
// count this process's own pages as its peak. Give `program` as a path when
// timing it, so that no run pays for a PATH search.
struct Measured {
    double ms = -1;
    qsizetype lines = -1;
    long maxRssKb = -1;
};

enum class PeakMemory { Measure, Skip };

inline Measured runMeasured(const QString &program, const QStringList &args, const QString &dir,
                            PeakMemory memory = PeakMemory::Measure)
{
    Measured out;
    if (program.isEmpty())
        return out;
    const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return out;
    const QString timeTool = memory == PeakMemory::Measure
        ? QStandardPaths::findExecutable(QStringLiteral("time"), {QStringLiteral("/usr/bin")})
        : QString();
    QTemporaryFile rssFile;
    if (!timeTool.isEmpty() && !rssFile.open())
        return out;
    QList<QByteArray> words;
    if (!timeTool.isEmpty())
        words << QFile::encodeName(timeTool) << "-f" << "%M" << "-o" << QFile::encodeName(rssFile.fileName());
    words << QFile::encodeName(path);
    for (const QString &arg : args)
        words.append(arg.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const QByteArray cwd = QFile::encodeName(dir);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.constData());
    QElapsedTimer timer;
    timer.start();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    qsizetype lines = 0;
    char buffer[65536];
    for (ssize_t n; spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        lines += std::count(buffer, buffer + n, '\n');
    }
    ::close(pipeFds[0]);
    if (spawned != 0)
        return out;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return out;
    out.ms = ms;
    out.lines = lines;
    if (!timeTool.isEmpty()) {
        bool ok = false;
        const long kb = rssFile.readAll().trimmed().toLong(&ok);
        out.maxRssKb = ok ? kb : -1;
    }
    return out;
}

// Runs of several programs taken in turn, round by round, so that each sees
// the same machine; best time and peak memory of each.
struct MeasuredRow {
    QString name;
    std::function<Measured()> run;
    double bestMs = -1;
    long maxRssKb = -1;
    qsizetype lines = -1;
};

inline void measureInTurn(QList<MeasuredRow> &rows, int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        for (MeasuredRow &row : rows) {
            const Measured m = row.run();
            if (m.ms < 0)
                continue;
            row.lines = m.lines;
            if (row.bestMs < 0 || m.ms < row.bestMs)
                row.bestMs = m.ms;
            row.maxRssKb = std::max(row.maxRssKb, m.maxRssKb);
        }
    }
}

// Time and memory of each row beside those of `reference`.
inline void printMeasured(const QList<MeasuredRow> &rows, const MeasuredRow &reference)
{
    std::printf("%-44s %10s %10s %8s %10s %8s\n", "process", "best ms", "lines", "ratio", "peak KiB", "ratio");
    for (const MeasuredRow &row : rows) {
        if (row.bestMs < 0) {
            std::printf("%-44s %10s\n", qPrintable(row.name), "n/a");
            continue;
        }
        std::printf("%-44s %10.1f %10lld %8.2f", qPrintable(row.name), row.bestMs, static_cast<long long>(row.lines),
                    reference.bestMs > 0 ? row.bestMs / reference.bestMs : 0.0);
        if (row.maxRssKb > 0 && reference.maxRssKb > 0)
            std::printf(" %10ld %8.2f\n", row.maxRssKb, double(row.maxRssKb) / double(reference.maxRssKb));
        else
            std::printf(" %10s\n", "n/a (no GNU time)");
    }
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

// A header tree like /usr/include: about 9700 files in 850 folders, 2 to 30 KB
// each, 150 MB of declarations over many distinct names.
inline void generateHeaderTree(const QString &root)
{
    for (int i = 0; i < 9700; ++i) {
        const QString dir = root + QStringLiteral("/lib%1/sub%2").arg(i / 1000).arg((i / 12) % 85);
        if (i % 12 == 0)
            QDir().mkpath(dir);
        const int bytes = 2048 + (i * 7919) % 28672;
        QByteArray text = "#pragma once\n#include <stddef.h>\n";
        for (int j = 0; text.size() < bytes; ++j)
            text += "extern int lib" + QByteArray::number(i) + "_call" + QByteArray::number(j) + "(struct item"
                    + QByteArray::number(j % 97) + " *p, unsigned long n" + QByteArray::number(i % 31) + ");\n";
        touch(dir + QStringLiteral("/h%1.h").arg(i), text);
    }
}

// The tree a figure runs on, as a copy in `temp` (the index is stored inside
// the tree): `arg` names a folder, or "generated" for generateHeaderTree;
// empty takes /usr/include when present. Answers the copy's canonical path.
inline QString prepareTree(QString arg, const QTemporaryDir &temp)
{
    if (arg.isEmpty())
        arg = QDir(QStringLiteral("/usr/include")).exists() ? QStringLiteral("/usr/include") : QStringLiteral("generated");
    const QString root = QDir(temp.path()).canonicalPath() + QStringLiteral("/tree");
    QDir().mkpath(root);
    if (arg == QLatin1String("generated")) {
        std::printf("generating a header tree in %s ...\n", qPrintable(root));
        generateHeaderTree(root);
    } else {
        std::printf("copying %s to %s ...\n", qPrintable(arg), qPrintable(root));
        QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), arg + QStringLiteral("/."), root});
    }
    return QDir(root).canonicalPath();
}

// A memory field of a process's status ("VmRSS:", "VmHWM:"), in MB; -1
// when it cannot be read.
inline double statusMb(const QString &process, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// Peak resident memory of this process so far (VmHWM), in MB.
inline double peakResidentMb()
{
    return statusMb(QStringLiteral("self"), "VmHWM:");
}

// Resident memory now, in MB.
inline double residentMb()
{
    return statusMb(QStringLiteral("self"), "VmRSS:");
}

// Bytes of every file under `dir`.
inline qint64 folderBytes(const QString &dir)
{
    qint64 total = 0;
    for (QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        total += it.nextFileInfo().size();
    return total;
}

} // namespace BenchTree
