// Times the source-control view's rebuild after a new snapshot of a generated
// repository with tens of thousands of changed files, beside
// `git status --porcelain` on the same repository. The view builds at most
// 120 rows per section; only the badge walks every listed path.
//
//   bench_scmview [changed-files=50000] [rounds=5]

#include "bench/benchtree.h"
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/workspace/workspaceservice.h"
#include "ui/git/sourcecontrolwidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace BenchTree;

namespace {

// Runs git in root and waits up to ten minutes. Any exit code but 0 gives false, and then out is
// left untouched, so a caller must check the result before reading it.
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

// First builds and commits a repository and changes its files, then times git alone, and last lets
// GitService load the same repository and times the view on the snapshot it got.
int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform plugin while it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int fileCount = args.size() > 1 ? args.at(1).toInt() : 50000;
    const int rounds = args.size() > 2 ? qMax(1, args.at(2).toInt()) : 5;

    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath() + QStringLiteral("/repo");
    QDir().mkpath(root);
    // Child processes inherit these variables. With HOME in the temporary folder and the system
    // file switched off, the machine's ~/.gitconfig and system settings don't sway the timing, and
    // the given identity lets the commit work without any configuration.
    qputenv("HOME", temp.path().toUtf8());
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    qputenv("GIT_AUTHOR_NAME", "Bench");
    qputenv("GIT_AUTHOR_EMAIL", "bench@example.test");
    qputenv("GIT_COMMITTER_NAME", "Bench");
    qputenv("GIT_COMMITTER_EMAIL", "bench@example.test");

    std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
    const Layout layout{"", "", "int x = 1;\n", {}, {}, QStringLiteral("dep%1.js")};
    generate(root, fileCount, layout);
    if (!runGit(root, {QStringLiteral("init"), QStringLiteral("-q")})
        || !runGit(root, {QStringLiteral("add"), QStringLiteral("-A")})
        || !runGit(root, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("base")})) {
        std::printf("could not create the repository\n");
        return 1;
    }
    std::printf("changing every file ...\n");
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Files inside .git are the repository's own data; writing over them would break it. The
        // slash on both sides limits the test to that folder.
        if (!path.contains(QLatin1String("/.git/")))
            touch(path, "int x = 2;\n");
    }
    // Brings the file times and sizes kept in git's index up to date before anything is timed. The
    // result is not checked, as git may report the changed files through its exit code.
    runGit(root, {QStringLiteral("update-index"), QStringLiteral("-q"), QStringLiteral("--refresh")});

    Timing porcelain{QStringLiteral("git status --porcelain")};
    timeIt(porcelain, rounds, [&]() -> qsizetype {
        QByteArray out;
        if (!runGit(root, {QStringLiteral("status"), QStringLiteral("--porcelain")}, &out))
            return -1;
        // Porcelain output has one line for each entry, so the newlines give the number of changed
        // paths.
        return out.count('\n');
    });

    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService git(&workspace, &bus);
    int published = 0;
    // Connected before the workspace is opened, so that a snapshot published during opening is
    // counted too.
    QObject::connect(&git, &GitService::snapshotChanged, &git, [&published] { ++published; });
    if (!workspace.open(root).ok) {
        std::printf("could not open the workspace\n");
        return 1;
    }
    QElapsedTimer wait;
    wait.start();
    // Waits until two snapshots have come and no git work is left, handling events meanwhile.
    // After five minutes the bench goes on with whatever snapshot there is.
    while ((published < 2 || git.isBusy()) && wait.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);

    UiServices services;
    services.git = &git;
    SourceControlWidget view(services);
    view.resize(340, 900);
    view.show();
    // One snapshot is taken and sent again in every round, so no git run falls into the rebuild's
    // time.
    const GitSnapshot snapshot = git.snapshot();
    // The view's handler of snapshotChanged runs the whole rebuild at once.
    Timing rebuild{QStringLiteral("view rebuild after snapshotChanged")};
    timeIt(rebuild, rounds, [&]() -> qsizetype {
        emit git.snapshotChanged(snapshot);
        // Objects given to deleteLater() go away only when their event is delivered, and no event
        // loop runs here. Without this call they would pile up from round to round, and their
        // deletion would be missing from the time.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.badgeCount();
    });

    // Git's own row is the reference and shows 1; a rebuild of 30 ms beside 300 ms of git shows
    // 0.1, just within the goal.
    printTable({&porcelain, &rebuild}, [&](const Timing &t) { return t.bestMs / porcelain.bestMs; });
    std::printf("\nratio = time / plain `git status --porcelain` time (goal for the view: at most 0.1)\n");
    std::printf("files = lines git printed; for the view, the badge (paths the snapshot lists).\n");
    // The badge counts what the snapshot lists; a failed row is no figure.
    const qsizetype listed =
        snapshot.staged.size() + snapshot.unstaged.size() + snapshot.untracked.size() + snapshot.conflicts.size();
    // The badge is checked against the sum of the snapshot's four lists, not against git's line
    // count, which must only be above zero.
    if (!porcelain.available || !rebuild.available || porcelain.files <= 0 || rebuild.files != listed) {
        std::printf("FAILED: the badge shows %lld of the %lld paths the snapshot lists, or a row failed\n",
                    static_cast<long long>(rebuild.available ? rebuild.files : -1), static_cast<long long>(listed));
        return 1;
    }
    return 0;
}
