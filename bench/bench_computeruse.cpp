// The desktop backend of computer use on a private Xvfb screen of 1920 x 1080:
// one capture to PNG beside ImageMagick's `import -window root png:-`, and
// 1,000 pointer moves in one run beside as many `xdotool mousemove` runs.
#include "core/tools/computeruse/computerusebackend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cstdio>

namespace {
// Both capture tools get the same number of rounds, and the fastest one counts.
constexpr int kRounds = 5;
constexpr int kMoves = 1000;

// Returns the fastest round in milliseconds, so rounds of 42, 38 and 40 ms give 38. The first
// failing round ends the measurement with -1, which callers read as failure through a test for a
// negative time.
double bestOf(int rounds, const std::function<bool()> &run)
{
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!run())
            return -1;
        const double ms = timer.nsecsElapsed() / 1e6;
        // A negative best means that no round has been timed yet, so the first time is taken
        // whatever its size.
        if (best < 0 || ms < best)
            best = ms;
    }
    return best;
}

// Runs a program to its end and succeeds only on a normal exit with code 0. The output is handed
// over before the exit code is looked at, so a caller can hold output from a run that returned
// false.
bool runQuiet(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(program, args);
    // Also false when the program could not be started, so a missing tool counts as a failed run.
    if (!p.waitForFinished(30000))
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (const char *tool : {"Xvfb", "import", "xdotool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::fprintf(stderr, "run scripts/deps.sh first (%s is missing)\n", tool);
            return 1;
        }
    }
    QProcess server;
    // With -displayfd 1 the server picks a free display number and writes it to its standard
    // output, where the loop below reads it. -noreset keeps the screen's state when the last
    // client leaves, as each short-lived tool does here.
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-noreset")});
    // Waits for a whole line, since the number may arrive in pieces. Ten seconds without new
    // output, or the server's end, also leaves the loop.
    while (!server.canReadLine() && server.waitForReadyRead(10000)) {
    }
    // An answer of "99" and a newline becomes ":99". No answer leaves the colon alone, which the
    // size test catches.
    const QByteArray display = ':' + server.readLine().trimmed();
    if (display.size() < 2) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Must come before the first capture: the tools started below inherit this variable and so
    // draw on the private screen.
    qputenv("DISPLAY", display);
    (void)runQuiet(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), QStringLiteral("#336699")});

    int width = 0;
    int height = 0;
    const double ours = bestOf(kRounds, [&] { return !ComputerUseBackend::grabPng(&width, &height).isEmpty(); });
    // This time includes starting the process and reading the image through a pipe, neither of
    // which our own call needs.
    const double theirs = bestOf(kRounds, [] {
        QByteArray png;
        // Exit code 0 is not enough; the output must also begin with the PNG signature.
        return runQuiet(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")},
                        &png)
            && png.startsWith("\x89PNG");
    });
    std::printf("capture %dx%d to PNG: %.1f ms, import -window root png:- %.1f ms, ratio %.2f (goal <= 1.5)\n", width,
                height, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    // Failures are gathered instead of returned at once, so both comparisons are printed and the
    // server is stopped whatever went wrong.
    QStringList wrong;
    if (ours < 0 || width != 1920 || height != 1080)
        wrong += QStringLiteral("the capture gave no PNG or not the screen's 1920x1080");
    if (theirs < 0)
        wrong += QStringLiteral("import -window root gave no PNG");

    QJsonArray moves;
    // The points stay inside the 1280 x 800 area that is passed to execute below: move 115 has y =
    // 805 % 800 = 5.
    for (int i = 0; i < kMoves; ++i)
        moves.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("move")},
                                 {QStringLiteral("x"), i % 1280},
                                 {QStringLiteral("y"), (i * 7) % 800}});
    // One round is enough, as it already covers all the moves. It counts only if the run is ok and
    // there is one result for each move.
    const double ourMoves = bestOf(1, [&] {
        const ComputerUseResult r = ComputerUseBackend::execute(moves, 1280, 800);
        return r.ok && r.actionResults.size() == kMoves;
    });
    const double xdotool = bestOf(1, [] {
        // Each move is a process of its own, so this time is largely the cost of a thousand
        // program starts.
        for (int i = 0; i < kMoves; ++i) {
            if (!runQuiet(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QString::number(i % 1920), QString::number((i * 7) % 1080)}))
                return false;
        }
        return true;
    });
    std::printf("%d pointer moves: %.1f ms (with the run's closing capture), xdotool mousemove x%d %.1f ms, ratio %.3f\n",
                kMoves, ourMoves, kMoves, xdotool, xdotool > 0 ? ourMoves / xdotool : 0.0);
    if (ourMoves < 0)
        wrong += QStringLiteral("the moves failed or answered another number of results than %1").arg(kMoves);
    if (xdotool < 0)
        wrong += QStringLiteral("an xdotool mousemove failed");
    server.terminate();
    server.waitForFinished(5000);
    for (const QString &line : std::as_const(wrong))
        std::printf("FAILED: %s\n", qPrintable(line));
    return wrong.isEmpty() ? 0 : 1;
}
