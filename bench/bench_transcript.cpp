// A restored conversation of 5,000 rows (user messages, answers with a code
// block, system lines) replayed into the transcript with motion off, beside a
// QListView over a QStringListModel and a QTextBrowser holding the same text:
// the time to build and settle, a scroll from top to bottom in viewport steps
// (the longest single event-loop turn of any step, the time the window could
// not answer) and the resident memory the view added. Each view is measured
// in a child process of its own so their memory does not mix, five times in
// turn with the others, and the medians are compared.
// Goals: build time and memory within 2x of the QTextBrowser; no scroll turn
// longer than its. Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QProcess>
#include <QScrollBar>
#include <QStringListModel>
#include <QTextBrowser>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <functional>
#include <memory>

namespace {

constexpr int kRows = 5000;
constexpr int kRuns = 5;

struct Row {
    int kind = 0; // 0 user, 1 answer, 2 system
    QString text;
};

QList<Row> conversation()
{
    QList<Row> rows;
    rows.reserve(kRows);
    for (int i = 0; rows.size() < kRows; ++i) {
        rows.append({0, QStringLiteral("Please look at src/module%1.cpp and explain why the test %1 fails.").arg(i)});
        rows.append({1, QStringLiteral("The **cause** is in `src/module%1.cpp:%2`: the loop stops one short.\n\n"
                                       "```cpp src/module%1.cpp\nfor (int i = 0; i <= n; ++i)\n    sum += v[i];\n```\n"
                                       "- fix the bound\n- add a test for *n = 0*")
                            .arg(i)
                            .arg(10 + i % 90)});
        rows.append({2, QStringLiteral("Checkpoint %1 saved").arg(i)});
    }
    rows.resize(kRows);
    return rows;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype mid = values.size() / 2;
    return values.size() % 2 ? values.at(mid) : (values.at(mid - 1) + values.at(mid)) / 2;
}

long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// One turn of the event loop. Outside exec() deferred deletions wait for a
// loop that never comes, so they are delivered here as the loop would.
void turn()
{
    QApplication::processEvents(QEventLoop::AllEvents);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs the event loop for `ms` and returns the longest single turn.
double longestTurn(int ms)
{
    double longest = 0;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < ms) {
        QElapsedTimer timer;
        timer.start();
        turn();
        longest = std::max(longest, timer.nsecsElapsed() / 1e6);
    }
    return longest;
}

struct Result {
    double buildMs = 0;
    double stepMs = 0;
    long memoryKb = 0;
    // After giving freed heap back: what the view really holds, without the
    // peak of building every row once.
    long liveKb = 0;
};

Result measure(QAbstractScrollArea *area, const std::function<void()> &fill)
{
    Result r;
    const long before = residentKb();
    QElapsedTimer build;
    build.start();
    fill();
    area->resize(800, 700);
    area->show();
    turn();
    r.buildMs = build.nsecsElapsed() / 1e6;
    // Settled: a few frames with nothing left to do.
    longestTurn(100);
    r.memoryKb = residentKb() - before;
    malloc_trim(0);
    r.liveKb = residentKb() - before;
    QScrollBar *bar = area->verticalScrollBar();
    bar->setValue(0);
    longestTurn(40);
    const int step = area->viewport()->height();
    while (bar->value() < bar->maximum()) {
        QElapsedTimer timer;
        timer.start();
        bar->setValue(bar->value() + step);
        turn();
        r.stepMs = std::max(r.stepMs, timer.nsecsElapsed() / 1e6);
        r.stepMs = std::max(r.stepMs, longestTurn(20));
    }
    return r;
}

int runOne(const QString &which)
{
    const QList<Row> rows = conversation();
    Result r;
    if (which == QLatin1String("transcript")) {
        auto view = std::make_unique<ChatTranscriptView>();
        view->setMotionEnabled(false);
        r = measure(view.get(), [&] {
            for (const Row &row : rows) {
                if (row.kind == 0)
                    view->appendUserMessage(row.text, QString());
                else if (row.kind == 1)
                    view->appendBubble(QStringLiteral("agent"), QString(), row.text);
                else
                    view->appendSystem(row.text);
            }
        });
    } else if (which == QLatin1String("listview")) {
        auto view = std::make_unique<QListView>();
        auto model = std::make_unique<QStringListModel>();
        view->setWordWrap(true);
        r = measure(view.get(), [&] {
            QStringList texts;
            for (const Row &row : rows)
                texts << row.text;
            model->setStringList(texts);
            view->setModel(model.get());
        });
    } else {
        auto view = std::make_unique<QTextBrowser>();
        r = measure(view.get(), [&] {
            QString markdown;
            for (const Row &row : rows)
                markdown += row.text + QStringLiteral("\n\n");
            view->setMarkdown(markdown);
        });
    }
    std::printf("%.1f %.1f %ld %ld\n", r.buildMs, r.stepMs, r.memoryKb, r.liveKb);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc > 1)
        return runOne(QString::fromLocal8Bit(argv[1]));

    std::printf("transcript replay, %d rows (motion off), offscreen, median of %d runs each\n", kRows, kRuns);
    struct Line {
        const char *name;
        QList<double> build = {};
        QList<double> step = {};
        QList<double> memory = {};
        QList<double> live = {};
    };
    QList<Line> lines{{"transcript"}, {"listview"}, {"textbrowser"}};
    // The views take turns, so a slow spell of the machine falls on all of
    // them alike; one run's longest turn is at the mercy of the scheduler.
    for (int run = 0; run < kRuns; ++run) {
        for (Line &line : lines) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(line.name)});
            if (!child.waitForFinished(600000) || child.exitCode() != 0) {
                std::printf("%s failed\n", line.name);
                return 1;
            }
            const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
            line.build.append(parts.value(0).toDouble());
            line.step.append(parts.value(1).toDouble());
            line.memory.append(parts.value(2).toDouble());
            line.live.append(parts.value(3).toDouble());
        }
    }
    std::printf("%-12s %12s %16s %12s %12s   %s\n", "view", "build ms", "longest step ms", "memory KB", "live KB",
                "longest step of each run");
    for (const Line &line : lines) {
        QString steps;
        for (double step : line.step)
            steps += QStringLiteral(" %1").arg(step, 0, 'f', 1);
        std::printf("%-12s %12.1f %16.1f %12.0f %12.0f  %s\n", line.name, median(line.build), median(line.step),
                    median(line.memory), median(line.live), qPrintable(steps));
    }
    const Line &ours = lines.at(0);
    const Line &browser = lines.at(2);
    const double buildRatio = median(ours.build) / std::max(0.1, median(browser.build));
    const double memoryRatio = median(ours.memory) / std::max(1.0, median(browser.memory));
    const double stepRatio = median(ours.step) / std::max(0.1, median(browser.step));
    std::printf("transcript / textbrowser: build %.2fx, memory %.2fx, longest step %.2fx\n", buildRatio, memoryRatio,
                stepRatio);
    std::printf("goal: build and memory within 2x, step no longer: %s\n",
                buildRatio <= 2 && memoryRatio <= 2 && stepRatio <= 1 ? "met" : "NOT met");
    return 0;
}
