// Times a full status refresh of the git service on a generated repository
// with thousands of changes, against `git status --porcelain` on the same
// repository.
//
//   bench_gitstatus [file-count=100000] [changed=3000] [rounds=5]

#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cstdio>

using namespace BenchTree;

namespace {

// Runs git in root and waits up to ten minutes. A git that cannot start, runs too long or exits
// with a nonzero code gives false and leaves *out untouched.
bool runGit(const QString &root, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(root);
    process.start(QStringLiteral("git"), args);
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        return false;
    if (out)
        *out = process.readAllStandardOutput();
    return true;
}

} // namespace

// Builds and commits a repository, changes part of it, then times four things on the same tree:
// plain git status, the service's status command, that command with parsing, and the whole
// refresh. Plain status runs first because its output supplies the counts the other three are
// checked against.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int changed = args.size() > 2 ? args.at(2).toInt() : 3000;
    const int rounds = args.size() > 3 ? qMax(1, args.at(3).toInt()) : 5;

    // Nothing of the user's git configuration takes part.
    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath() + QStringLiteral("/repo");
    QDir().mkpath(root);
    // Child processes inherit this environment, so it has to be set before the first git call.
    // With no configuration to read, the commit takes its identity from the author and committer
    // variables below.
    qputenv("HOME", temp.path().toUtf8());
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    qputenv("GIT_AUTHOR_NAME", "Bench");
    qputenv("GIT_AUTHOR_EMAIL", "bench@example.test");
    qputenv("GIT_COMMITTER_NAME", "Bench");
    qputenv("GIT_COMMITTER_EMAIL", "bench@example.test");

    std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
    const Layout layout{"node_modules/\n", "", "int x = 1;\n", {}, {}, QStringLiteral("dep%1.js")};
    generate(root, fileCount, layout);
    if (!runGit(root, {QStringLiteral("init"), QStringLiteral("-q")})
        || !runGit(root, {QStringLiteral("add"), QStringLiteral("-A")})
        || !runGit(root, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("base")})) {
        std::printf("could not create the repository\n");
        return 1;
    }

    // Changes spread over the tree: two thirds modified, a sixth deleted, a
    // sixth new untracked files beside them.
    std::printf("changing %d files ...\n", changed);
    int done = 0;
    // 100000 files and 3000 changes give a stride of 33. The inner qMax avoids a division by zero,
    // the outer one a stride of 0 when more changes than files are asked for, which would keep the
    // loop on one file.
    const int stride = qMax(1, fileCount / qMax(1, changed));
    for (int n = 0; done < changed && n < fileCount; n += stride, ++done) {
        // Folders hold 50 files a part, 10 parts a mod and 10 mods a pkg: n = 12345 becomes
        // pkg2/mod4/part6/file45.cpp.
        const int a = n / 5000, b = (n / 500) % 10, c = (n / 50) % 10, f = n % 50;
        const QString path = root + QStringLiteral("/pkg%1/mod%2/part%3/file%4.cpp").arg(a).arg(b).arg(c).arg(f);
        switch (done % 6) {
        case 0:
            QFile::remove(path);
            break;
        case 1:
            // The new file stands in a folder with tracked files, so git lists it by itself
            // instead of folding a wholly untracked folder into one entry.
            touch(path + QStringLiteral(".new"), "new\n");
            break;
        default:
            touch(path, "int x = 2;\n");
        }
    }
    // Refreshes the file data cached in the index before timing, so that the first timed status
    // does not bear that work.
    runGit(root, {QStringLiteral("update-index"), QStringLiteral("-q"), QStringLiteral("--refresh")});

    Timing porcelain{QStringLiteral("git status --porcelain")};
    QByteArray porcelainOut;
    timeIt(porcelain, rounds, [&]() -> qsizetype {
        if (!runGit(root, {QStringLiteral("status"), QStringLiteral("--porcelain")}, &porcelainOut))
            return -1;
        return porcelainOut.count('\n');
    });
    // The snapshot's answer: git's entries within the snapshot's caps (no
    // staged changes or conflicts here).
    qsizetype tracked = 0;
    qsizetype untracked = 0;
    // Uses the last round's output. The text ends in a newline, so split() yields an empty last
    // piece, which must not count as a tracked change.
    for (const QByteArray &line : porcelainOut.split('\n')) {
        if (!line.isEmpty())
            ++(line.startsWith("??") ? untracked : tracked);
    }
    // 2500 tracked and 500 untracked entries give 400 + 250 = 650.
    const qsizetype expected = qMin<qsizetype>(tracked, 400) + qMin<qsizetype>(untracked, 250);

    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService git(&workspace, &bus);
    int published = 0;
    // Connected before open(), so that no snapshot published during opening is missed by the wait
    // below.
    QObject::connect(&git, &GitService::snapshotChanged, &git, [&published] { ++published; });
    if (!workspace.open(root).ok) {
        std::printf("could not open the workspace\n");
        return 1;
    }
    // Let the refresh that opening starts run out first.
    QElapsedTimer wait;
    wait.start();
    // Waits for two snapshots and an idle service; after two minutes the timing goes ahead
    // regardless.
    while ((published < 2 || git.isBusy()) && wait.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);

    Timing refresh{QStringLiteral("GitService refresh (all steps)")};
    timeIt(refresh, rounds, [&]() -> qsizetype {
        if (!git.refreshBlocking(600000))
            return -1;
        const GitSnapshot s = git.snapshot();
        return s.staged.size() + s.unstaged.size() + s.untracked.size() + s.conflicts.size();
    });

    const QStringList statusStep = GitService::quotedGitBaseArgs()
        + QStringList{QStringLiteral("status"), QStringLiteral("--porcelain=v1"), QStringLiteral("-z"),
                      QStringLiteral("-b"), QStringLiteral("-unormal")};
    Timing step{QStringLiteral("status step alone (-z -b)")};
    timeIt(step, rounds, [&]() -> qsizetype {
        QByteArray out;
        // With -z each entry ends in a NUL byte, so counting them counts entries, the branch line
        // included.
        return runGit(root, statusStep, &out) ? out.count('\0') : -1;
    });
    Timing parse{QStringLiteral("status step + parse")};
    timeIt(parse, rounds, [&]() -> qsizetype {
        QByteArray out;
        if (!runGit(root, statusStep, &out))
            return -1;
        GitSnapshot s;
        // The conversion to QString and back is part of the timed work.
        GitParse::status(QString::fromUtf8(out).toUtf8(), s, root);
        return s.staged.size() + s.unstaged.size() + s.untracked.size() + s.conflicts.size();
    });

    printTable({&porcelain, &step, &parse, &refresh}, [&](const Timing &t) { return t.bestMs / porcelain.bestMs; });
    // The status step prints one entry a file and the branch line first.
    bool wrong = false;
    // The raw outputs are held to the full counts, the parsed ones to the capped count: for 3000
    // entries that is 3000, 3001, 650 and 650.
    for (const auto &[t, want] : {std::pair{&porcelain, tracked + untracked}, std::pair{&step, tracked + untracked + 1},
                                  std::pair{&parse, expected}, std::pair{&refresh, expected}}) {
        if (!t->available || t->files != want) {
            std::printf("WRONG: %s answered %lld entries, expected %lld\n", qPrintable(t->name),
                        static_cast<long long>(t->available ? t->files : -1), static_cast<long long>(want));
            wrong = true;
        }
    }
    std::printf("\nratio = time / plain `git status --porcelain` time (above 1: slower)\n");
    std::printf("files = entries listed; the snapshot keeps at most 400 staged, 400 unstaged and 250 untracked.\n");
    std::printf("The refresh also runs rev-parse, branch, log and config: one git process each.\n");
    // A status without entries counts as failure too, since all the counts could then agree
    // without any change having been measured.
    return wrong || tracked + untracked == 0 ? 1 : 0;
}
