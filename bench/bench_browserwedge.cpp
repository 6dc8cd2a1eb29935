// What a wedged tab costs calls on other tabs: browser_snapshot of tab B
// while tab A raises one alert after another, and while A runs a busy loop
// with a call waiting on it, beside the same call with A idle (the peer: the
// same browser with nothing wedged). Prints each median and its ratio.
#include "bench/benchhome.h"
#include "core/browser/browserautomation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {
constexpr int kCalls = 30;
constexpr int kEntries = 200;

ToolResult call(const QString &name, const QJsonObject &args)
{
    return BrowserAutomation::instance()->invoke(name, args);
}

bool writePage(const QString &path, const QByteArray &html)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(html) == html.size();
}

// The median of `kCalls` snapshots of `view`, and the first one's time; -1
// when one fails.
std::pair<double, double> snapshots(const QString &view)
{
    std::vector<double> times;
    for (int i = 0; i < kCalls; ++i) {
        QElapsedTimer timer;
        timer.start();
        const ToolResult r = call(QStringLiteral("browser_snapshot"), {{QStringLiteral("viewId"), view}});
        if (!r.ok) {
            std::fprintf(stderr, "snapshot of B failed: %s\n", qPrintable(r.errorMessage));
            return {-1, -1};
        }
        times.push_back(timer.nsecsElapsed() / 1e6);
        // Untimed: the outline must name B's links, every one in order.
        const QString yaml = r.data.value(QStringLiteral("yaml")).toString() + QLatin1Char('\n');
        qsizetype at = 0;
        for (int entry = 0; entry < kEntries; ++entry) {
            at = yaml.indexOf(QStringLiteral("link [e"), at);
            const qsizetype end = at < 0 ? -1 : yaml.indexOf(QLatin1Char('\n'), at);
            if (end < 0 || !QStringView(yaml).mid(at, end - at).endsWith(QStringLiteral(": entry %1").arg(entry))) {
                std::printf("WRONG: the snapshot of B lacks the link to entry %d\n", entry);
                return {-1, -1};
            }
            at = end;
        }
    }
    const double first = times.front();
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], first};
}

QString open(const QString &url)
{
    const ToolResult r = call(QStringLiteral("browser_navigate"), {{QStringLiteral("url"), url}, {QStringLiteral("newTab"), true}});
    if (!r.ok)
        std::fprintf(stderr, "navigate failed: %s\n", qPrintable(r.errorMessage));
    return r.ok ? r.data.value(QStringLiteral("viewId")).toString() : QString();
}

void evaluate(const QString &view, const QString &expression)
{
    (void)call(QStringLiteral("browser_cdp"),
               {{QStringLiteral("viewId"), view},
                {QStringLiteral("method"), QStringLiteral("Runtime.evaluate")},
                {QStringLiteral("params"), QJsonObject{{QStringLiteral("expression"), expression}}}});
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString wrapper = BenchHome::wrapChromium(dir.path());
    if (wrapper.isEmpty())
        return 1;
    QByteArray rows;
    for (int i = 0; i < kEntries; ++i)
        rows += QStringLiteral("<li><a href='#%1'>entry %1</a></li>").arg(i).toUtf8();
    const QString a = dir.filePath(QStringLiteral("a.html"));
    const QString b = dir.filePath(QStringLiteral("b.html"));
    if (!writePage(a, "<html><head><title>A</title></head><body>a</body></html>")
        || !writePage(b, "<html><head><title>B</title></head><body><ul>" + rows + "</ul></body></html>"))
        return 1;

    BrowserAutomation *browser = BrowserAutomation::instance();
    browser->setProfileDir(dir.filePath(QStringLiteral("profile")));
    browser->setWorkspaceRoot(dir.path());
    const QString tabB = open(QUrl::fromLocalFile(b).toString());
    QString tabA = open(QUrl::fromLocalFile(a).toString());
    if (tabA.isEmpty() || tabB.isEmpty())
        return 1;
    (void)snapshots(tabB); // warm
    const auto idle = snapshots(tabB);

    // A raises alerts without end; each is dismissed as it comes.
    evaluate(tabA, QStringLiteral("setInterval(() => alert('held'), 0); 0"));
    QThread::msleep(300);
    const auto alerts = snapshots(tabB);

    // A fresh A in a busy loop, with a snapshot of it waiting on it.
    tabA = open(QUrl::fromLocalFile(a).toString());
    if (tabA.isEmpty())
        return 1;
    evaluate(tabA, QStringLiteral("setTimeout(() => { for (;;) {} }, 0); 0"));
    QFuture<ToolResult> held =
        QtConcurrent::run([tabA] { return call(QStringLiteral("browser_snapshot"), {{QStringLiteral("viewId"), tabA}}); });
    QThread::msleep(100);
    const auto busy = snapshots(tabB);
    const bool stillHeld = !held.isFinished();
    held.waitForFinished();
    browser->shutdown();
    if (idle.first < 0 || alerts.first < 0 || busy.first < 0) {
        std::printf("FAILED: a snapshot of B failed or answered wrongly (idle %s, alerts %s, busy %s)\n",
                    idle.first < 0 ? "failed" : "ok", alerts.first < 0 ? "failed" : "ok", busy.first < 0 ? "failed" : "ok");
        return 1;
    }

    std::printf("browser_snapshot of tab B, median of %d:\n", kCalls);
    std::printf("  tab A idle:                         %7.2f ms\n", idle.first);
    std::printf("  tab A raising alerts without end:   %7.2f ms  ratio %.2f\n", alerts.first, alerts.first / idle.first);
    std::printf("  tab A in a busy loop, a call on it: %7.2f ms  ratio %.2f%s\n", busy.first, busy.first / idle.first,
                stillHeld ? "" : "  (A's call ended before B's calls did)");
    std::printf("  first call on B after A's call began waiting: %.2f ms (idle first call %.2f ms)\n", busy.second,
                idle.second);
    return 0;
}
