// Output arriving line by line, one line each turn of the event loop as a
// busy process's output does, into the bottom panel's Output console beside a
// plain QPlainTextEdit with the same block limit fed the same way. Prints the
// lines per second of each, their ratio and the longest stall of the event
// loop while the lines arrive. Run with QT_QPA_PLATFORM=offscreen.

#include "ui/chrome/bottompanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

constexpr int kDefaultLines = 200000;
int kLines = kDefaultLines;

QString line(int i)
{
    return QStringLiteral("[%1] src/module_%2.cpp:%3: compiling translation unit %4 (ok)")
        .arg(i, 6, 10, QLatin1Char('0'))
        .arg(i % 97)
        .arg(i % 400)
        .arg(i);
}

struct Run {
    double ms = 0;
    double longestTurnMs = 0;
    bool ok = false;
};

// Feeds every line, one per event-loop turn (each line a posted event, as
// output read from a process is handed on), then keeps turning until `done`
// holds. The longest gap between two turns is how long the loop was stalled.
Run feed(int lines, const std::function<void(const QString &)> &append, const std::function<bool()> &done)
{
    Run run;
    int next = 0;
    QEventLoop loop;
    QElapsedTimer total;
    QElapsedTimer turn;
    QObject context;
    std::function<void()> step = [&] {
        const double gap = turn.nsecsElapsed() / 1e6;
        if (gap > run.longestTurnMs)
            run.longestTurnMs = gap;
        turn.restart();
        if (next < lines) {
            append(line(next++));
        } else if (done()) {
            loop.quit();
            return;
        }
        QMetaObject::invokeMethod(&context, step, Qt::QueuedConnection);
    };
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    total.start();
    turn.start();
    QMetaObject::invokeMethod(&context, step, Qt::QueuedConnection);
    deadline.start(900000);
    loop.exec();
    run.ms = total.nsecsElapsed() / 1e6;
    run.ok = next == lines && done();
    return run;
}

bool endsWithLastLine(const QPlainTextEdit *view, int keep)
{
    const QTextDocument *doc = view->document();
    return doc->blockCount() == keep && doc->lastBlock().text() == line(kLines - 1)
        && doc->firstBlock().text() == line(kLines - keep);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // A smaller count for a quick look: bench_bottompanel 20000.
    if (argc > 1 && QByteArray(argv[1]).toInt() > 2000)
        kLines = QByteArray(argv[1]).toInt();

    BottomPanel panel;
    panel.resize(1100, 320);
    panel.show();
    panel.showOutput();
    auto *tabs = panel.findChild<QTabWidget *>(QStringLiteral("bottomTabs"));
    auto *console = qobject_cast<QPlainTextEdit *>(tabs ? tabs->widget(BottomPanel::OutputTab) : nullptr);
    if (!console || !QTest::qWaitForWindowExposed(&panel))
        return 1;

    QPlainTextEdit plain;
    plain.setReadOnly(true);
    plain.setMaximumBlockCount(BottomPanel::kOutputLines);
    plain.resize(1100, 320);
    plain.show();
    if (!QTest::qWaitForWindowExposed(&plain))
        return 1;

    const Run batched = feed(kLines, [&](const QString &l) { panel.appendOutput(l); },
                             [&] { return endsWithLastLine(console, BottomPanel::kOutputLines); });
    const Run direct = feed(kLines, [&](const QString &l) { plain.appendPlainText(l); },
                            [&] { return endsWithLastLine(&plain, BottomPanel::kOutputLines); });
    if (!batched.ok || !direct.ok) {
        std::fprintf(stderr, "wrong result: bottom panel %s, QPlainTextEdit %s\n", batched.ok ? "ok" : "failed",
                     direct.ok ? "ok" : "failed");
        return 1;
    }

    const double batchedRate = kLines / (batched.ms / 1000.0);
    const double directRate = kLines / (direct.ms / 1000.0);
    std::printf("%d lines, one per event-loop turn, %d lines kept\n", kLines, BottomPanel::kOutputLines);
    std::printf("  BottomPanel      %10.0f lines/s  longest stall %7.2f ms\n", batchedRate, batched.longestTurnMs);
    std::printf("  QPlainTextEdit   %10.0f lines/s  longest stall %7.2f ms\n", directRate, direct.longestTurnMs);
    std::printf("  ratio            %10.2fx (goal: at least 2x)\n", batchedRate / directRate);
    return 0;
}
