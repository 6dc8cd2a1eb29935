// The window's start on Xvfb, to its first frame, beside a Qt Widgets hello
// program linked to the same libraries (bench_startup_floor window), each
// pair run in turn: on the welcome page (a fresh home) and with the last
// workspace restored (a clone of a repository, its index stored by a first
// run). The window's first frame shows its bars alone, the panels fill in
// right after it: the time to that ("window complete") is printed beside the
// hello program's first frame too, and for the restored start the time until
// the folder and its chat stand ("all shown"). Then the resident memory of the restored
// window once it has been idle, beside the hello program's. Each program
// tells its first frame on stderr (the window through VORLEX_STARTUP_TRACE,
// whose marks of the start are printed for the last run of each case).
//
//   bench_startupwindow [rounds=5] [repository=the source tree] [idle seconds=20] [vorlex binary]

#include "bench/benchtree.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {
struct Started {
    double firstFrameMs = -1;
    double completeMs = -1;
    // A restored start: the folder and its chat shown, the start's cover gone.
    double restoredMs = -1;
    double residentMb = -1;
    QByteArray trace;
};

double residentMb(qint64 pid)
{
    return BenchTree::statusMb(QString::number(pid), "VmRSS:");
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Starts `program`, waits for its first frame (and for the window's
// panels when `complete`), and after `idleSeconds` reads its resident memory.
Started start(const QString &program, const QStringList &args, const QProcessEnvironment &env, int idleSeconds,
              bool complete = false, bool restored = false)
{
    Started out;
    QProcess process;
    process.setProcessEnvironment(env);
    // The marks come on stderr: waiting for output is waiting on it.
    process.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    if (!process.waitForStarted(30000))
        return out;
    QByteArray err;
    while (!err.contains("first frame") && clock.elapsed() < 60000 && process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        err += process.readAllStandardError();
    }
    if (err.contains("first frame"))
        out.firstFrameMs = clock.nsecsElapsed() / 1e6;
    if (out.firstFrameMs >= 0 && complete) {
        while (!err.contains("window complete") && clock.elapsed() < 60000 && process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            err += process.readAllStandardError();
        }
        if (err.contains("window complete"))
            out.completeMs = clock.nsecsElapsed() / 1e6;
        while (restored && !err.contains("restored layout shown") && clock.elapsed() < 15000
               && process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            err += process.readAllStandardError();
        }
        if (err.contains("restored layout shown"))
            out.restoredMs = clock.nsecsElapsed() / 1e6;
    }
    if (out.firstFrameMs >= 0 && idleSeconds > 0) {
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < idleSeconds * 1000 && process.state() == QProcess::Running) {
            process.waitForReadyRead(200);
            err += process.readAllStandardError();
        }
        out.residentMb = residentMb(process.processId());
    }
    stop(process);
    err += process.readAllStandardError();
    out.trace = err;
    return out;
}

std::optional<int> startXvfb(QProcess &xvfb)
{
    for (int display = 91; display < 140; ++display) {
        if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(display))
            || QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)))
            continue;
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(display), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("1920x1080x24"),
                                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!xvfb.waitForStarted(10000))
            return std::nullopt;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && xvfb.state() == QProcess::Running) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)))
                return display;
            xvfb.waitForFinished(50);
        }
        stop(xvfb);
    }
    return std::nullopt;
}

bool run(const QString &program, const QStringList &args, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, args);
    return process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void printTrace(const QByteArray &trace)
{
    for (const QByteArray &line : trace.split('\n')) {
        if (line.startsWith("startup "))
            std::printf("  %s\n", line.constData());
    }
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    const QString repository = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(VORLEX_SOURCE_DIR);
    const int idleSeconds = argc > 3 ? std::max(1, QByteArray(argv[3]).toInt()) : 20;
    const QString bin = QCoreApplication::applicationDirPath();
    const QString vorlex = argc > 4 ? QString::fromLocal8Bit(argv[4]) : bin + QStringLiteral("/../vorlex");
    const QString floor = bin + QStringLiteral("/bench_startup_floor");

    QProcess xvfb;
    const std::optional<int> display = startXvfb(xvfb);
    if (!display) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QTemporaryDir temp;
    const QString clone = temp.filePath(QStringLiteral("repo"));
    if (!run(QStringLiteral("git"), {QStringLiteral("clone"), QStringLiteral("-q"), QStringLiteral("--shared"),
                                     repository, clone},
             temp.path())) {
        std::fprintf(stderr, "could not clone %s\n", qPrintable(repository));
        stop(xvfb);
        return 1;
    }

    const auto environment = [&](const QString &home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(*display));
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            env.insert(QString::fromLatin1(name), home);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
        env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), home + QStringLiteral("/settings.ini"));
        env.insert(QStringLiteral("VORLEX_STARTUP_TRACE"), QStringLiteral("1"));
        return env;
    };
    const QString welcomeHome = temp.filePath(QStringLiteral("welcome-home"));
    const QString restoredHome = temp.filePath(QStringLiteral("restored-home"));
    QDir().mkpath(welcomeHome);
    QDir().mkpath(restoredHome);
    QFile::setPermissions(welcomeHome, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(restoredHome, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QProcessEnvironment welcomeEnv = environment(welcomeHome);
    const QProcessEnvironment restoredEnv = environment(restoredHome);

    // The first run opens the clone, which makes it the workspace to restore, and builds its index.
    {
        QProcess first;
        first.setProcessEnvironment(restoredEnv);
        first.start(vorlex, {QStringLiteral("--open-folder"), clone});
        first.waitForStarted(30000);
        QElapsedTimer clock;
        clock.start();
        bool stored = false;
        while (!stored && clock.elapsed() < 120000 && first.state() == QProcess::Running) {
            first.waitForFinished(500);
            // A repository keeps the index in its git folder, one folder per head.
            for (const QFileInfo &key : QDir(clone + QStringLiteral("/.git/vorlex/crepe"))
                                            .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
                stored = stored || QFileInfo::exists(key.filePath() + QStringLiteral("/state.bin"));
        }
        // What the index writes after its state file is given a moment.
        first.waitForFinished(3000);
        stop(first);
        if (!stored) {
            std::fprintf(stderr, "the first run stored no index of %s:\n%s\n", qPrintable(clone),
                         first.readAllStandardError().constData());
            stop(xvfb);
            return 1;
        }
    }

    struct Case {
        const char *what;
        const QProcessEnvironment *env;
    };
    // The best of each, and the median of each round's own ratio, which a
    // load that comes and goes over the rounds moves less.
    std::printf("%-34s %12s %14s %8s %14s\n", "case", "vorlex ms", "hello ms", "ratio", "median ratio");
    Started lastWelcome;
    Started lastRestored;
    const auto median = [](QList<double> values) {
        std::sort(values.begin(), values.end());
        const qsizetype mid = values.size() / 2;
        return values.size() % 2 ? values.at(mid) : (values.at(mid - 1) + values.at(mid)) / 2;
    };
    QStringList failed;
    for (const Case &c : {Case{"welcome page", &welcomeEnv}, Case{"restored workspace", &restoredEnv}}) {
        double best = -1;
        double bestComplete = -1;
        double bestRestored = -1;
        double hello = -1;
        QList<double> ratios;
        QList<double> completeRatios;
        for (int round = 0; round < rounds; ++round) {
            const Started window = start(vorlex, {}, *c.env, 0, true, c.env == &restoredEnv);
            const Started floorRun = start(floor, {QStringLiteral("window")}, *c.env, 0);
            if (window.firstFrameMs < 0 || window.completeMs < 0 || floorRun.firstFrameMs < 0) {
                failed += QStringLiteral("%1, round %2: %3 did not start or show its window")
                              .arg(QLatin1String(c.what))
                              .arg(round)
                              .arg(floorRun.firstFrameMs < 0 ? QStringLiteral("the floor") : QStringLiteral("vorlex"));
                continue;
            }
            if (best < 0 || window.firstFrameMs < best)
                best = window.firstFrameMs;
            if (bestComplete < 0 || window.completeMs < bestComplete)
                bestComplete = window.completeMs;
            if (window.restoredMs >= 0 && (bestRestored < 0 || window.restoredMs < bestRestored))
                bestRestored = window.restoredMs;
            if (hello < 0 || floorRun.firstFrameMs < hello)
                hello = floorRun.firstFrameMs;
            ratios.append(window.firstFrameMs / floorRun.firstFrameMs);
            completeRatios.append(window.completeMs / floorRun.firstFrameMs);
            (c.env == &restoredEnv ? lastRestored : lastWelcome) = window;
        }
        if (best < 0 || hello < 0) {
            std::printf("%-34s (failed)\n", c.what);
            failed += QStringLiteral("%1: no round started").arg(QLatin1String(c.what));
            continue;
        }
        std::printf("%-34s %9.1f ms %11.1f ms %7.2fx %13.2fx   (goal <= 1.2x)\n", c.what, best, hello, best / hello,
                    median(ratios));
        const QByteArray complete = QByteArray(c.what) + ", window complete";
        std::printf("%-34s %9.1f ms %11.1f ms %7.2fx %13.2fx\n", complete.constData(), bestComplete, hello,
                    bestComplete / hello, median(completeRatios));
        if (bestRestored >= 0) {
            const QByteArray restored = QByteArray(c.what) + ", all shown";
            std::printf("%-34s %9.1f ms %11.1f ms %7.2fx\n", restored.constData(), bestRestored, hello,
                        bestRestored / hello);
        }
    }
    std::printf("\nmarks of the last welcome start (ms since main):\n");
    printTrace(lastWelcome.trace);
    std::printf("\nmarks of the last restored start (ms since main):\n");
    printTrace(lastRestored.trace);

    const Started window = start(vorlex, {}, restoredEnv, idleSeconds);
    const Started floorRun = start(floor, {QStringLiteral("window")}, restoredEnv, idleSeconds);
    std::printf("\n%-34s %9.0f MB %11.0f MB   (goal < 150 MB; after %d s idle)\n",
                "resident memory, restored", window.residentMb, floorRun.residentMb, idleSeconds);
    // The same window when it builds the index itself: none stored, as after a new head.
    QDir(clone + QStringLiteral("/.git/vorlex")).removeRecursively();
    const Started built = start(vorlex, {}, restoredEnv, idleSeconds);
    std::printf("%-34s %9.0f MB   (the index built in the window; after %d s idle)\n", "resident memory, index built",
                built.residentMb, idleSeconds);
    stop(xvfb);
    if (window.residentMb <= 0 || floorRun.residentMb <= 0 || built.residentMb <= 0)
        failed += QStringLiteral("a memory run did not start or report its memory");
    for (const QString &line : std::as_const(failed))
        std::printf("FAILED: %s\n", qPrintable(line));
    return failed.isEmpty() ? 0 : 1;
}
