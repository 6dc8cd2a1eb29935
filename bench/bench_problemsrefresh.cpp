// One diagnostics refresh of the workbench window (problems panel, editor
// marks, the agent's snapshot) over 50,000 diagnostics in 2,000 files, beside
// filling a bare QListWidget with the same rows. The diagnostics come from a
// stand-in language server through the real client and manager. Prints the
// median of each, their ratio (goal: at most 1.5) and the longest stall of the
// event loop while the diagnostics arrive. Run with QT_QPA_PLATFORM=offscreen.

#include "app/vorlexapp.h"
#include "core/lsp/lspmanager.h"
#include "ui/chrome/bottompanel.h"
#include "ui/chrome/problemspanel.h"
#include "ui/editor/editorarea.h"
#include "ui/window/mainwindow.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kFiles = 2000;
constexpr int kPerFile = 25;
// An odd number, so the median is a run that really took place: the fourth of seven once sorted.
constexpr int kRuns = 7;

// Takes the list by value because it sorts it. The list must not be empty; with an even count the
// upper of the two middle values is returned, so four values give the third.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

bool writeText(const QString &path, const QByteArray &bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Declared first and so destroyed last: the application and the window are gone before their
    // files are removed.
    QTemporaryDir scratch;
    const QString home = scratch.path() + QStringLiteral("/home");
    QDir().mkpath(home);
    // These are set before the application object exists, so settings, data and caches found
    // through them land in the scratch directory and not in the user's own.
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/.cache")).toUtf8());
    const QString root = QDir(scratch.path()).absolutePath() + QStringLiteral("/ws");
    const QString bin = scratch.path() + QStringLiteral("/bin");
    // The stand-in takes clangd's place on PATH.
    if (!writeText(bin + QStringLiteral("/clangd"),
                   QStringLiteral("#!/bin/sh\nexec python3 '%1/lspdiagflood.py' \"$@\"\n")
                       .arg(QStringLiteral(BENCH_DIR))
                       .toUtf8(),
                   true)
        || !writeText(root + QStringLiteral("/src/main.cpp"), "int main() { return 0; }\n")) {
        std::fprintf(stderr, "cannot prepare the workspace\n");
        return 1;
    }
    // The scratch directory comes first, so a search for clangd finds the script before an
    // installed one. The system directories stay because the script still needs sh and python3.
    qputenv("PATH", (bin + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    // A child process inherits the environment it is started with, so these must be in place
    // before the language server is launched.
    qputenv("FLOOD_ROOT", root.toUtf8());
    qputenv("FLOOD_FILES", QByteArray::number(kFiles));
    qputenv("FLOOD_PER_FILE", QByteArray::number(kPerFile));

    VorlexApp app(argc, argv);
    app.bootstrap();
    if (!app.workspaceService()->open(root).ok) {
        std::fprintf(stderr, "cannot open the workspace\n");
        return 1;
    }
    MainWindow window(app.uiServices());
    window.resize(1180, 760);
    window.show();
    auto *editor = window.findChild<EditorArea *>();
    LspManager *lsp = app.lspManager();

    // The arrival: every turn of the event loop timed until all files are in.
    QElapsedTimer arrival;
    QElapsedTimer turn;
    double longestTurnMs = 0;
    QTimer ticker;
    // An interval of 0 fires once per turn of the event loop, after the waiting events are
    // handled. The time between two timeouts is therefore the length of one turn: work that holds
    // the thread for 40 ms shows up as a turn of at least 40 ms.
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        longestTurnMs = std::max(longestTurnMs, turn.nsecsElapsed() / 1e6);
        turn.restart();
        // Counts files, not diagnostics; the full number is checked after the loop ends.
        if (lsp->diagnosticPaths().size() >= kFiles)
            QCoreApplication::quit();
    });
    // Ends the wait after five minutes, so a server that falls silent leads to the count check
    // below and an error message instead of a hang.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &app, &QCoreApplication::quit);
    arrival.start();
    turn.start();
    ticker.start();
    deadline.start(300000);
    // Sent on the editor's behalf, as if a file had been opened. The clocks already run at this
    // point, so all that the signal sets off falls inside the measured arrival.
    emit editor->fileOpened(root + QStringLiteral("/src/main.cpp"), QStringLiteral("int main() { return 0; }\n"));
    app.exec();
    ticker.stop();
    const double arrivalMs = arrival.nsecsElapsed() / 1e6;
    const QList<LspDiagnostic> all = lsp->allDiagnostics();
    // The run stops here on a short count, because a refresh over fewer rows would give a figure
    // that looks better than it is.
    if (all.size() != kFiles * kPerFile) {
        std::fprintf(stderr, "only %lld diagnostics arrived (%s)\n", static_cast<long long>(all.size()),
                     qPrintable(lsp->statusText()));
        return 1;
    }

    // The problems tab shown, as when one looks at it: until its views are
    // made, a refresh only keeps the list for them.
    if (auto *panel = window.findChild<BottomPanel *>()) {
        if (panel->tabs())
            panel->showProblems();
    }
    // Handles the events left by showing the tab, so that the first timed refresh does not pay for
    // them.
    QCoreApplication::processEvents();
    QList<double> refresh;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        t.start();
        // Only the call itself is timed. Events it leaves behind are handled after the time is
        // taken, and the bare list below is measured in the same way, so the ratio compares like
        // with like.
        window.refreshDiagnostics();
        refresh << t.nsecsElapsed() / 1e6;
        QCoreApplication::processEvents();
    }

    QListWidget bare;
    bare.resize(900, 300);
    bare.show();
    QList<double> list;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        t.start();
        // Clearing is inside the timing: from the second run on, it deletes the 50,000 items of
        // the run before.
        bare.clear();
        for (const LspDiagnostic &d : all) {
            // Passing the list to the constructor adds the item and hands over ownership, so
            // clear() and the list's destructor delete it.
            auto *item = new QListWidgetItem(
                QStringLiteral("%1:%2:%3  %4").arg(d.relativePath).arg(d.line).arg(d.column).arg(d.message), &bare);
            item->setData(Qt::UserRole, d.absolutePath);
        }
        list << t.nsecsElapsed() / 1e6;
        QCoreApplication::processEvents();
    }

    // The answers, read after the timing: one row per diagnostic in each list.
    QStringList wrong;
    // The count is compared before any row is read, so the first and last items exist when their
    // text is checked. Only those two rows are compared, which notices a reversed or shifted list
    // without building 50,000 texts again.
    const auto *problems = window.findChild<QListWidget *>(QStringLiteral("problemsList"));
    if (!problems)
        wrong += QStringLiteral("the window has no problems list");
    else if (problems->count() != all.size())
        wrong += QStringLiteral("the window's problems list shows %1 rows, %2 diagnostics arrived")
                     .arg(problems->count())
                     .arg(all.size());
    else if (problems->item(0)->text() != ProblemsPanel::rowText(all.first())
             || problems->item(problems->count() - 1)->text() != ProblemsPanel::rowText(all.last()))
        wrong += QStringLiteral("the window's problems list holds other rows than the diagnostics, in their order");
    if (bare.count() != all.size())
        wrong += QStringLiteral("the bare list shows %1 rows, %2 diagnostics arrived").arg(bare.count()).arg(all.size());

    const double ours = median(refresh);
    const double theirs = median(list);
    std::printf("diagnostics: %d in %d files\n", kFiles * kPerFile, kFiles);
    std::printf("window refresh      median %8.1f ms (the GUI thread is held this long)\n", ours);
    std::printf("bare QListWidget    median %8.1f ms\n", theirs);
    std::printf("ratio               %8.2fx (goal <= 1.50)\n", ours / theirs);
    std::printf("arrival             %8.1f ms, longest event-loop turn %.1f ms\n", arrivalMs, longestTurnMs);
    for (const QString &line : std::as_const(wrong))
        std::printf("WRONG: %s\n", qPrintable(line));
    if (!wrong.isEmpty())
        std::printf("FAILED: a wrong list above\n");
    // The exit code depends on the rows shown; the ratio is printed beside its goal and does not
    // change it.
    return wrong.isEmpty() ? 0 : 1;
}
