// DevTools commands through the engine's pipe connection to headless
// Chromium: 1000 Runtime.evaluate round trips and one 8 MiB reply, beside a
// plain python client of the same protocol over the same transport.
#include "bench/benchhome.h"
#include "core/browser/browserengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kCalls = 1000;
// 8388608 characters, each a single byte of ASCII in the reply.
constexpr int kBig = 8 * 1024 * 1024;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // The python client is handed this same wrapper below, so both sides start the browser the
    // same way.
    const QString wrapper = BenchHome::wrapChromium(dir.path());
    if (wrapper.isEmpty())
        return 1;

    BrowserAutomation::Engine engine;
    engine.profileDir = dir.filePath(QStringLiteral("profile"));
    QString error;
    if (!engine.launchChrome(false, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    TabState *tab = engine.tabByView(QString());
    if (!engine.attach(tab, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    // Each call returns its reply before the next is sent, so this measures latency, one command
    // at a time.
    for (int i = 0; i < kCalls; ++i) {
        const QJsonObject reply = engine.cdp(
            tab, QStringLiteral("Runtime.evaluate"),
            {{QStringLiteral("expression"), QStringLiteral("1+%1").arg(i)}, {QStringLiteral("returnByValue"), true}},
            10000);
        // The expression changes with i, so a reply to another call is caught: for i = 41 the page
        // computes 1+41 and must answer 42. A missing field reads as 0, which 1 + i never is, so
        // an error reply fails here too.
        if (cdpResult(reply).value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toInt() != 1 + i) {
            std::fprintf(stderr, "wrong reply %d: %s\n", i, QJsonDocument(reply).toJson().constData());
            return 1;
        }
    }
    const double tripsMs = timer.nsecsElapsed() / 1e6;
    timer.restart();
    // The command is short and only the reply is large, so the time is mostly spent producing,
    // carrying and parsing the reply.
    const QJsonObject big = engine.cdp(
        tab, QStringLiteral("Runtime.evaluate"),
        {{QStringLiteral("expression"), QStringLiteral("'x'.repeat(%1)").arg(kBig)}, {QStringLiteral("returnByValue"), true}},
        30000);
    // Read before the length check, which therefore isn't timed.
    const double bigMs = timer.nsecsElapsed() / 1e6;
    if (cdpResult(big).value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toString().size() != kBig) {
        std::fprintf(stderr, "wrong 8 MiB reply\n");
        return 1;
    }
    // Ends the engine's session before the python client starts its own, so that the two don't
    // compete during its run.
    engine.shutdown();

    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral(VORLEX_SOURCE_DIR "/bench/cdp_pipe_client.py"), wrapper,
                                             QString::number(kCalls), QString::number(kBig)});
    // waitForFinished also returns false when python3 could not be started, so that case ends here
    // as well.
    if (!python.waitForFinished(120000) || python.exitCode() != 0) {
        std::fprintf(stderr, "python client failed: %s\n", python.readAllStandardError().constData());
        return 1;
    }
    const QJsonObject theirs = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    const double pyTrips = theirs.value(QStringLiteral("tripsMs")).toDouble();
    const double pyBig = theirs.value(QStringLiteral("bigMs")).toDouble();
    // A ratio below 1 means the engine was faster: 150 ms against 300 ms prints 0.50.
    std::printf("%d Runtime.evaluate round trips: vorlex %.1f ms, python %.1f ms, ratio %.2f\n", kCalls, tripsMs,
                pyTrips, tripsMs / pyTrips);
    std::printf("one 8 MiB reply:                  vorlex %.1f ms, python %.1f ms, ratio %.2f\n", bigMs, pyBig,
                bigMs / pyBig);
    return 0;
}
