// The explorer and find in files beside the tools a user would otherwise use:
//  - expanding a folder of 20,000 files in the explorer's tree, beside
//    QFileSystemModel fetching the same folder;
//  - a search of a generated 100,000-file tree from Enter to the shown
//    results, beside `rg --json -i -F` on the tree;
//  - replace all of 500 hits from the confirmation to the written files,
//    beside `rg -l | xargs sed -i`. The explorer writes each file atomically
//    (a synced temp file renamed over it); sed does not sync.
// Run offscreen (QT_QPA_PLATFORM=offscreen). Each number is the best of the
// rounds; the ratio is the explorer's time over the other tool's.

#include "core/events/eventbus.h"
#include "core/workspace/workspaceservice.h"
#include "ui/explorer/fileexplorerwidget.h"
#include "ui/explorer/findinfileswidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <atomic>
#include <cstdio>
#include <functional>

namespace {

// Three benchmarks build their own folders under one temporary directory, drive the real widgets
// through their child controls, and time them against another tool on the same data. Each keeps
// its best time in a variable that starts at -1, so a side that never finished reaches the printed
// row as a negative number. On our side that sets the failure flag behind the exit code, while on
// the other side it only prints n/a. The widgets work through the event loop, so completion is
// found by pumping events until the visible state is right.
constexpr int kRounds = 5;
constexpr int kBigFolder = 20000;
constexpr int kSearchTree = 100000;
constexpr int kSearchHitFiles = 150;
constexpr int kReplaceFiles = 100;
constexpr int kReplaceHitsPerFile = 5;

// Tests the condition before the timeout, so a state already reached returns at once and one
// reached in the last pass still counts. The timeout is looked at only between event passes.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Replaces any earlier content, and reports a short write as a failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Set by a run of ours that failed or answered wrongly: the bench then exits
// non-zero.
bool gFailed = false;

// Expects milliseconds, or a negative value for a side without a result. A ratio above 1 means
// ours took longer: 30 ms against 20 ms prints 1.50x.
void printRow(const char *what, double ours, double theirs, const char *tool)
{
    gFailed = gFailed || ours < 0;
    if (ours < 0 || theirs < 0) {
        std::printf("%-34s %10s %10s   %s\n", what, ours < 0 ? "failed" : "", theirs < 0 ? "n/a" : "", tool);
        return;
    }
    std::printf("%-34s %10.1f %10.1f %7.2fx  %s\n", what, ours, theirs, ours / theirs, tool);
    // Shows each finished row at once, even when the output is piped, as the next case can take
    // long.
    std::fflush(stdout);
}

// Runs a shell line in `dir`; true when it exits with 0 (or with 1 when `oneIsOk`, grep's "nothing found").
bool shell(const QString &dir, const QString &line, bool oneIsOk = false)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setStandardOutputFile(QProcess::nullDevice());
    // Without a path ripgrep would read standard input; give it none.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), line});
    // A command that runs past five minutes or dies from a signal counts as failed, whatever its
    // exit code.
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit)
        return false;
    return process.exitCode() == 0 || (oneIsOk && process.exitCode() == 1);
}

// The tree is looked up by its object name, so renaming it in the widget breaks this bench.
QTreeView *explorerTree(FileExplorerWidget &explorer)
{
    return explorer.findChild<QTreeView *>(QStringLiteral("fileExplorerTree"));
}

// The root holds nothing but the big folder, so one row at the top level means the listing is
// complete, and row 0 is the folder to expand.
void benchExpand(const QString &base)
{
    const QString root = base + QStringLiteral("/expand");
    const QString big = root + QStringLiteral("/big");
    QDir().mkpath(big);
    for (int i = 0; i < kBigFolder; ++i)
        writeFile(big + QStringLiteral("/file%1.txt").arg(i, 5, 10, QLatin1Char('0')), "x");

    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::printf("expand: the workspace did not open\n");
        gFailed = true;
        return;
    }
    UiServices services;
    services.workspace = &workspace;
    services.eventBus = &bus;

    double ours = -1;
    double theirs = -1;
    // A negative best means no result yet, so the first valid time is taken whatever its size.
    const auto keep = [](double &best, double ms) {
        if (ms >= 0 && (best < 0 || ms < best))
            best = ms;
    };
    for (int round = 0; round < kRounds; ++round) {
        {
            // A new widget each round starts with the folder unlisted; a reused one could answer
            // from rows it already holds. The inner scope also destroys it before the other model
            // is timed.
            FileExplorerWidget explorer(services);
            explorer.resize(320, 800);
            explorer.show();
            QTreeView *tree = explorerTree(explorer);
            auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree->model());
            // The top level is listed before the clock starts, on both sides.
            if (!waitUntil([&] { return proxy->rowCount(tree->rootIndex()) == 1; }))
                break;
            const QModelIndex folder = proxy->index(0, 0, tree->rootIndex());
            QElapsedTimer timer;
            timer.start();
            tree->expand(folder);
            // The clock stops when the proxy shows all the rows, so filtering and sorting count
            // towards our time. A round that times out adds nothing to the best.
            if (waitUntil([&] { return proxy->rowCount(folder) == kBigFolder; }))
                keep(ours, timer.nsecsElapsed() / 1e6);
        }
        {
            QFileSystemModel model;
            QTreeView tree;
            tree.setModel(&model);
            tree.resize(320, 800);
            tree.show();
            // Setting the root path only starts the listing, which arrives through the event loop;
            // hence the wait that follows.
            tree.setRootIndex(model.setRootPath(root));
            if (!waitUntil([&] { return model.rowCount(tree.rootIndex()) == 1; }))
                break;
            const QModelIndex folder = model.index(big);
            QElapsedTimer timer;
            timer.start();
            tree.expand(folder);
            if (waitUntil([&] { return model.rowCount(folder) == kBigFolder; }))
                keep(theirs, timer.nsecsElapsed() / 1e6);
        }
    }
    printRow("expand a 20,000-file folder", ours, theirs, "QFileSystemModel");
}

void benchSearch(const QString &base, const QString &rg)
{
    const QString root = base + QStringLiteral("/search");
    int hitFiles = 0;
    for (int i = 0; i < kSearchTree; ++i) {
        // Spreads the files over 10 × 100 folders with 100 files in each: file 12345 lands in
        // m1/p23. The first file of each hundred creates the folder.
        const QString dir = root + QStringLiteral("/m%1/p%2").arg(i / 10000).arg((i / 100) % 100);
        if (i % 100 == 0)
            QDir().mkpath(dir);
        QByteArray text = "int value_" + QByteArray::number(i) + " = compute(" + QByteArray::number(i) + ");\n";
        text += "// plain comment line for the scan\nreturn value;\n";
        // 100,000 / 150 rounds down to 666, and multiples of 666 below 100,000 number 151 (the
        // last is 99,900), so the second condition is what holds the count at 150.
        if (i % (kSearchTree / kSearchHitFiles) == 0 && hitFiles < kSearchHitFiles) {
            text += "call(NeedleMarker);\n";
            ++hitFiles;
        }
        writeFile(dir + QStringLiteral("/f%1.cpp").arg(i), text);
    }

    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::printf("search: the workspace did not open\n");
        gFailed = true;
        return;
    }
    UiServices services;
    services.workspace = &workspace;
    services.eventBus = &bus;
    FindInFilesWidget find(services);
    find.resize(320, 800);
    find.show();
    QLineEdit *query = find.findChildren<QLineEdit *>(QStringLiteral("findQuery")).value(0);
    QLabel *status = find.findChild<QLabel *>(QStringLiteral("mutedLabel"));
    // Both places take the same number, because each hit file contains the marker exactly once.
    const QString expected = QStringLiteral("%1 results in %1 files").arg(hitFiles);

    double ours = -1;
    double theirs = -1;
    for (int round = 0; round < kRounds; ++round) {
        // Every round ends with the same status text, so without clearing it the wait could
        // succeed on the previous round's answer.
        status->clear();
        // Written in lower case while the files hold NeedleMarker, so the expected count is
        // reached only by ignoring case, as rg does with -i.
        query->setText(QStringLiteral("needlemarker"));
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(query, Qt::Key_Return);
        if (!waitUntil([&] { return status->text() == expected; }))
            break;
        const double ms = timer.nsecsElapsed() / 1e6;
        if (ours < 0 || ms < ours)
            ours = ms;
        if (rg.isEmpty())
            continue;
        timer.restart();
        // The path "." is named because standard input is empty here.
        if (!shell(root, QStringLiteral("'%1' --json -i -F needlemarker . >/dev/null").arg(rg)))
            continue;
        const double rgMs = timer.nsecsElapsed() / 1e6;
        if (theirs < 0 || rgMs < theirs)
            theirs = rgMs;
    }
    printRow("search 100,000 files, Enter to shown", ours, theirs, "rg --json -i -F");
}

void benchReplace(const QString &base, const QString &rg)
{
    const QString root = base + QStringLiteral("/replace");
    QDir().mkpath(root);
    // Writes the files back to their unreplaced state. It has to run before every timed
    // replacement, ours or the other tool's, since each one uses up all the matches.
    const auto reset = [&] {
        for (int i = 0; i < kReplaceFiles; ++i) {
            QByteArray text;
            for (int line = 0; line < 40; ++line)
                text += line % 8 == 0 ? "old_name(" + QByteArray::number(line) + ");\n" : "keep this line\n";
            if (!writeFile(root + QStringLiteral("/f%1.c").arg(i), text))
                return false;
        }
        return true;
    };
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!reset() || !workspace.open(root).ok) {
        std::printf("replace: the workspace did not open\n");
        gFailed = true;
        return;
    }
    UiServices services;
    services.workspace = &workspace;
    services.eventBus = &bus;
    FindInFilesWidget find(services);
    QElapsedTimer confirmed;
    // Atomic because the event handler below runs directly on the publishing thread while this
    // thread reads the values.
    std::atomic<int> written = 0;
    std::atomic<qint64> lastWriteNs = -1;
    // Answers the confirmation with yes and starts the clock at that moment, so the search that
    // comes before the question is not timed. The counters restart here too, before any file of
    // the round is written.
    find.setQuestionHandler([&](const QString &, const QString &) {
        written = 0;
        lastWriteNs = -1;
        confirmed.start();
        return true;
    });
    // Announced from the rewriting worker, one event per written file.
    QObject::connect(
        &bus, &EventBus::eventPublished, &bus,
        [&](const BusEvent &event) {
            // The count goes up only for events of the right type, and the time is taken once, at
            // the hundredth file.
            if (event.type == QLatin1String("workspace.file_written") && ++written == kReplaceFiles)
                lastWriteNs = confirmed.nsecsElapsed();
        },
        Qt::DirectConnection);
    QLineEdit *query = find.findChildren<QLineEdit *>(QStringLiteral("findQuery")).value(0);
    QLineEdit *replacement = find.findChildren<QLineEdit *>(QStringLiteral("findQuery")).value(1);
    QLabel *status = find.findChild<QLabel *>(QStringLiteral("mutedLabel"));
    const QString report = QStringLiteral("Replaced %1 occurrence(s) in %2 file(s)")
                               .arg(kReplaceFiles * kReplaceHitsPerFile)
                               .arg(kReplaceFiles);

    double ours = -1;
    double theirs = -1;
    for (int round = 0; round < kRounds; ++round) {
        if (!reset())
            return;
        status->clear();
        query->setText(QStringLiteral("old_name"));
        replacement->setText(QStringLiteral("new_name"));
        find.runReplaceAll();
        // The status must begin with the full report, and the last write must have been seen; text
        // after the report is accepted.
        if (!waitUntil([&] { return status->text().startsWith(report); }) || lastWriteNs < 0)
            break;
        // Uses the moment of the last write event, so the later status update and the polling
        // delay stay out of the result.
        const double ms = lastWriteNs / 1e6;
        if (ours < 0 || ms < ours)
            ours = ms;

        // Our run has just replaced every match, so the files are restored before the other tool
        // gets its turn.
        if (rg.isEmpty() || !reset())
            continue;
        QElapsedTimer timer;
        timer.start();
        // The pipeline's exit code is that of xargs, so a failing sed makes the round count as no
        // result.
        if (!shell(root, QStringLiteral("'%1' -l -F old_name . | xargs sed -i 's/old_name/new_name/g'").arg(rg)))
            continue;
        const double sedMs = timer.nsecsElapsed() / 1e6;
        if (theirs < 0 || sedMs < theirs)
            theirs = sedMs;
    }
    // From the confirmation to the last file written and announced.
    printRow("replace all, 500 hits in 100 files", ours, theirs, "rg -l | xargs sed -i (no sync)");
}

} // namespace

int main(int argc, char **argv)
{
    // The platform has to be chosen before the application object exists; a value already set by
    // the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir temp;
    if (!temp.isValid())
        return 1;
    // Resolves symbolic links in the temporary path, so every part works with the real location.
    const QString base = QDir(temp.path()).canonicalPath();
    const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
    if (rg.isEmpty())
        std::printf("ripgrep (rg) is not on PATH: its rows are n/a\n");
    std::printf("%-34s %10s %10s %8s  %s\n", "case", "vorlex ms", "other ms", "ratio", "other tool");
    benchExpand(base);
    benchSearch(base, rg);
    benchReplace(base, rg);
    // A missing rg does not lead here; only a failure on our side does.
    if (gFailed) {
        std::printf("FAILED: a run above failed\n");
        return 1;
    }
    return 0;
}
