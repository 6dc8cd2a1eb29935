// Start-up of the command-line modes: `vorlex --help` beside `git --version`
// and `vorlex --headless status` beside `git status` in the same repository,
// with no display, a fresh home folder and each pair run in turn. Each mode
// is also run in turn beside its floor, a program linked to the same Qt
// libraries that only loads (for `--help`) or only builds the application
// base on the offscreen platform (for `--headless status`): no start of
// vorlex can be cheaper than those, so that ratio is what vorlex adds.
//
//   bench_startup [rounds=20] [vorlex binary]

#include "bench/benchtiming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {
bool run(const QString &program, const QStringList &args, const QString &folder, const QProcessEnvironment &env,
         const QByteArray &outStart)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(program, args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    return process.readAllStandardOutput().startsWith(outStart);
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    const QString vorlex = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                    : QCoreApplication::applicationDirPath() + QStringLiteral("/../vorlex");

    QTemporaryDir home;
    QTemporaryDir repo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.insert(QString::fromLatin1(name), home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), home.path() + QStringLiteral("/settings.ini"));

    // A small repository with some history and an untracked file.
    const QString root = repo.path();
    for (int i = 0; i < 200; ++i) {
        QDir().mkpath(root + QStringLiteral("/src/d%1").arg(i % 10));
        QFile file(root + QStringLiteral("/src/d%1/f%2.cpp").arg(i % 10).arg(i));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write("int f" + QByteArray::number(i) + "() { return " + QByteArray::number(i) + "; }\n");
    }
    QProcess git;
    git.setWorkingDirectory(root);
    git.setProcessEnvironment(env);
    for (const QStringList &args : {QStringList{"init", "-q"}, QStringList{"add", "."},
                                    QStringList{"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "x"}}) {
        git.start(QStringLiteral("git"), args);
        if (!git.waitForFinished(60000) || git.exitCode() != 0)
            return 1;
    }
    QFile untracked(root + QStringLiteral("/new.txt"));
    if (!untracked.open(QIODevice::WriteOnly))
        return 1;

    const QString floor = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_floor");
    struct Case {
        const char *what;
        QStringList args;
        QByteArray outStart;
        const char *otherName;
        QString otherProgram;
        QStringList otherArgs;
        QByteArray otherStart;
    };
    const QString gitProgram = QStringLiteral("git");
    const QList<Case> beside{
        {"vorlex --help", {"--help"}, "Vorlex", "git --version", gitProgram, {"--version"}, "git version"},
        {"vorlex --headless status", {"--headless", "status"}, "{", "git status", gitProgram, {"status"}, "On branch"},
    };
    const QList<Case> overFloor{
        {"vorlex --help", {"--help"}, "Vorlex", "floor: load", floor, {"load"}, "Vorlex"},
        {"vorlex --headless status", {"--headless", "status"}, "{", "floor: QApplication", floor, {"app"}, "{"},
    };
    bool failed = false;
    const auto table = [&](const char *heading, const QList<Case> &cases) {
        std::printf("%-26s %10s   %-20s %10s %8s\n", "case", "vorlex ms", heading,
                    qPrintable(QLatin1String(heading) + QLatin1String(" ms")), "ratio");
        for (const Case &c : cases) {
            const BenchTiming::PairMs ms = BenchTiming::bestPairMs(
                rounds, [&] { return run(vorlex, c.args, root, env, c.outStart); },
                [&] { return run(c.otherProgram, c.otherArgs, root, env, c.otherStart); });
            if (ms.first < 0 || ms.second < 0) {
                std::printf("%-26s (failed)\n", c.what);
                failed = true;
                continue;
            }
            std::printf("%-26s %7.2f ms   %-20s %7.2f ms %7.2fx\n", c.what, ms.first, c.otherName, ms.second,
                        ms.first / ms.second);
        }
    };
    table("other", beside);
    std::printf("\n");
    table("floor", overFloor);
    std::printf("\nratio = vorlex time / the other program's time; the floor is the least a start linked to the\n"
                "same Qt libraries can cost\n");
    if (failed)
        std::printf("FAILED: a start above failed or printed another start\n");
    return failed ? 1 : 0;
}
