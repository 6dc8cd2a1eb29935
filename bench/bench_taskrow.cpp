// A sub-agent's Task row under load: 10,000 progress events and 5 MB of the
// child's shell output in chunks between them, through
// ChatTranscriptView::appendTaskNestedProgress and appendTaskNestedShellOutput,
// beside the floor of QLabel::setText of the same rendered lines per event
// (the progress lines and the terminal's lines in view).
// The row follows its events once per turn of the event loop, so both times
// run until the last event is on screen: the row showing the last rendered
// lines with the whole kept output in its terminal, the label painted.
// Prints the best time of each over a few rounds, their ratio (goal: within
// 3x) and the slowest event of each. Run with QT_QPA_PLATFORM=offscreen.

#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>

#include <cstdio>
#include <functional>

namespace {

// Scaled down by a divisor given on the command line, for profiling.
int kEvents = 10000;
constexpr int kRounds = 3;
qsizetype kShellBytes = 5 * 1024 * 1024;

const QString kChild = QStringLiteral("child-1");

struct Step {
    bool shell = false;
    QJsonObject event;
    QString chunk;
};

QList<Step> script()
{
    static const char *const tools[] = {"Read", "Grep", "Edit", "Shell", "Glob"};
    const qsizetype chunkSize = kShellBytes / kEvents;
    QList<Step> steps;
    steps.reserve(2 * kEvents);
    for (int i = 0; i < kEvents; ++i) {
        // Starts and finishes of a step alternate, so merging is exercised.
        const QString tool = QString::fromLatin1(tools[(i / 2) % 5]);
        steps.append({false,
                      QJsonObject{{QStringLiteral("tool"), tool},
                                  {QStringLiteral("path"), QStringLiteral("src/module_%1/file_%2.cpp").arg(i % 37).arg(i)},
                                  {QStringLiteral("done"), i % 2 == 1}},
                      {}});
        QString chunk;
        chunk.reserve(chunkSize + 80);
        for (int line = 0; chunk.size() < chunkSize; ++line)
            chunk += QStringLiteral("[%1/%2] Building CXX object src/module_%3.cpp.o\n").arg(i).arg(line).arg(i % 97);
        steps.append({true, {}, chunk.left(chunkSize)});
    }
    return steps;
}

ChatTranscriptView *taskView()
{
    auto *view = new ChatTranscriptView;
    view->setMotionEnabled(false);
    view->resize(800, 900);
    view->show();
    view->appendToolCard(QStringLiteral("Task"),
                         QJsonObject{{QStringLiteral("tool_call_id"), QStringLiteral("bench")},
                                     {QStringLiteral("arguments"),
                                      QJsonObject{{QStringLiteral("description"), QStringLiteral("build it")}}}},
                         false);
    view->bindTaskChild(QStringLiteral("bench"), kChild, QStringLiteral("conv-bench"));
    QCoreApplication::processEvents();
    return view;
}

void feed(ChatTranscriptView *view, const Step &step)
{
    if (step.shell)
        view->appendTaskNestedShellOutput(kChild, step.chunk);
    else
        view->appendTaskNestedProgress(kChild, step.event);
}

// What the row shows: its progress lines and the terminal's lines in view.
QString shownLines(ChatTranscriptView *view)
{
    QWidget *row = view->itemAt(0).content;
    auto *nested = row->findChild<QLabel *>(QStringLiteral("chatToolNested"));
    auto *terminal = row->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal"));
    QString lines = nested ? nested->text() : QString();
    if (terminal && !terminal->isHidden()) {
        // The terminal's lines in view: its tail, as high as it is.
        const int shown = qMax(1, terminal->height() / qMax(1, terminal->fontMetrics().lineSpacing()));
        const QStringList all = terminal->toPlainText().split(QLatin1Char('\n'));
        lines += QStringLiteral("<pre>") + all.mid(qMax<qsizetype>(0, all.size() - shown)).join(QLatin1Char('\n')).toHtmlEscaped()
                 + QStringLiteral("</pre>");
    }
    return lines;
}

// The terminal holds the whole kept output, not only the lines in view.
bool holdsKeptOutput(ChatTranscriptView *view)
{
    auto *terminal = view->itemAt(0).content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal"));
    return terminal
           && terminal->toPlainText() == view->itemAt(0).payload.value(QStringLiteral("nested_shell_output")).toString();
}

struct Run {
    double totalMs = 0;
    double slowestMs = 0;
    bool settled = false;
};

// The total runs until `settled` says the last event is on screen: a view
// that defers its work to the event loop pays for it here.
Run time(int count, const std::function<void(int)> &one, const std::function<bool()> &settled)
{
    Run run;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < count; ++i) {
        QElapsedTimer timer;
        timer.start();
        one(i);
        run.slowestMs = qMax(run.slowestMs, timer.nsecsElapsed() / 1e6);
        // Paint now and then, as the event loop would between bus events.
        if (i % 200 == 199)
            QCoreApplication::processEvents();
    }
    QElapsedTimer deadline;
    deadline.start();
    do
        QCoreApplication::processEvents();
    while (!settled() && deadline.elapsed() < 10000);
    run.totalMs = total.nsecsElapsed() / 1e6;
    run.settled = settled();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]).toInt() > 1) {
        kEvents /= QByteArray(argv[1]).toInt();
        kShellBytes /= QByteArray(argv[1]).toInt();
    }
    const QList<Step> steps = script();

    // The lines the row renders after each event, taken in a pass of its own.
    QStringList rendered;
    rendered.reserve(steps.size());
    {
        ChatTranscriptView *view = taskView();
        for (const Step &step : steps) {
            feed(view, step);
            // The row's widgets follow its events once per turn of the loop.
            QCoreApplication::processEvents();
            const QString lines = shownLines(view);
            rendered.append(lines);
        }
        delete view;
    }

    // Rounds of both, the best of each kept: other work on the machine
    // lengthens single runs.
    Run ours;
    Run floor;
    bool settled = true;
    qsizetype kept = 0;
    qsizetype entries = 0;
    for (int round = 0; round < kRounds; ++round) {
        ChatTranscriptView *view = taskView();
        const Run one = time(
            int(steps.size()), [&](int i) { feed(view, steps.at(i)); },
            [&] { return shownLines(view) == rendered.constLast() && holdsKeptOutput(view); });
        const QJsonObject payload = view->itemAt(0).payload;
        kept = payload.value(QStringLiteral("nested_shell_output")).toString().size();
        entries = payload.value(QStringLiteral("nested_progress")).toArray().size();
        settled = settled && one.settled;
        delete view;
        if (round == 0 || one.totalMs < ours.totalMs)
            ours = one;

        QLabel label;
        label.setTextFormat(Qt::RichText);
        label.setWordWrap(true);
        label.resize(800, 400);
        label.show();
        QCoreApplication::processEvents();
        const Run base = time(
            int(rendered.size()), [&](int i) { label.setText(rendered.at(i)); }, [] { return true; });
        if (round == 0 || base.totalMs < floor.totalMs)
            floor = base;
    }

    std::printf("task row: %d progress events + %.1f MB shell output in %d chunks\n", kEvents,
                double(kShellBytes) / (1024 * 1024), kEvents);
    std::printf("  best of %d rounds\n", kRounds);
    std::printf("  ChatTranscriptView  %9.1f ms   slowest event %7.3f ms\n", ours.totalMs, ours.slowestMs);
    std::printf("  QLabel::setText     %9.1f ms   slowest event %7.3f ms\n", floor.totalMs, floor.slowestMs);
    std::printf("  ratio %.2fx (goal: within 3x)\n", floor.totalMs > 0 ? ours.totalMs / floor.totalMs : 0.0);
    std::printf("  kept: %lld shell characters, %lld progress entries\n", qlonglong(kept), qlonglong(entries));
    if (!settled)
        std::printf("  the row never showed the last event\n");
    return settled && kept == qMin<qsizetype>(24576, kShellBytes) && entries > 0 && entries <= 36 ? 0 : 1;
}
