// A terminal page scrolled back through a full history beside a plain
// QPlainTextEdit holding the same lines: 10,000 coloured lines are printed by
// bash (cat) into a real session, then both widgets scroll back three lines a
// frame and each frame is rendered offscreen. Run with
// QT_QPA_PLATFORM=offscreen.

#include "core/events/eventbus.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/workspace/workspaceservice.h"
#include "ui/terminal/terminalpage.h"
#include "ui/terminal/terminalview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <cstdio>

namespace {

constexpr int kLines = 10000;
constexpr int kFrames = 1200;

// The number is zero-padded to five digits, enough for 0 to 9999, and the read-back check in main
// relies on that width to recognise a line.
QString colouredLine(int i)
{
    // A few runs a line, as ls --color or a compiler's output has them.
    return QStringLiteral("\x1b[32m%1\x1b[0m \x1b[1;34msrc/module_%2.cpp\x1b[0m:\x1b[33m%3\x1b[0m "
                          "warning: \x1b[7munused\x1b[0m variable 'value_%4' [-Wunused]")
        .arg(i, 5, 10, QLatin1Char('0'))
        .arg(i % 97)
        .arg(i % 400)
        .arg(i);
}

// Must give the text of colouredLine with its escape sequences removed, since the read-back
// compares the two: 98 gives "00098 src/module_1.cpp:98 warning: ..." in both. Change the two
// formats together.
QString plainLine(int i)
{
    return QStringLiteral("%1 src/module_%2.cpp:%3 warning: unused variable 'value_%4' [-Wunused]")
        .arg(i, 5, 10, QLatin1Char('0'))
        .arg(i % 97)
        .arg(i % 400)
        .arg(i);
}

struct Frames {
    double meanMs = 0;
    int frames = 0;
};

// The mean covers the scroll step as well as the painting, so both callbacks have to stay cheap.
// One image serves all frames, which keeps its allocation out of the timing.
Frames renderFrames(QWidget *widget, const std::function<void()> &scroll)
{
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer timer;
    timer.start();
    int frames = 0;
    for (; frames < kFrames; ++frames) {
        scroll();
        QPainter painter(&image);
        widget->render(&painter);
    }
    return {timer.nsecsElapsed() / 1e6 / frames, frames};
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("out.txt")));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    for (int i = 0; i < kLines; ++i)
        file.write((colouredLine(i) + QLatin1Char('\n')).toUtf8());
    // Closing flushes the buffered lines to disk before the shell's cat reads them.
    file.close();

    EventBus bus;
    WorkspaceService workspace(&bus);
    // The workspace is the folder holding out.txt; the command typed later names that file without
    // a path.
    if (!workspace.open(dir.path()).ok)
        return 1;
    TerminalSessionService service(&bus, &workspace);
    QString error;
    TerminalSession *session = service.create(&error);
    if (!session) {
        std::fprintf(stderr, "no terminal: %s\n", qPrintable(error));
        return 1;
    }
    TerminalPage page(session->id(), &service);
    page.resize(1100, 700);
    page.show();
    // Typing waits until the shell runs, for up to 20 seconds, so its start is not part of the
    // fill time.
    if (!QTest::qWaitFor([&] { return session->state() == TerminalSession::State::Running; }, 20000))
        return 1;
    QElapsedTimer fill;
    fill.start();
    // The shell works out $((1+1)), so the echoed command line shows FILL$((1+1))DONE and only
    // echo's own output contains FILL2DONE. Waiting for that text therefore cannot end on the
    // typed command, before cat has finished.
    service.write(session->id(), "clear; cat out.txt; echo FILL$((1+1))DONE\r", nullptr);
    if (!QTest::qWaitFor([&] { return session->screen().visibleText().contains(QLatin1String("FILL2DONE")); },
                         120000))
        return 1;
    const double fillMs = fill.nsecsElapsed() / 1e6;
    TerminalView *view = page.view();
    const int history = session->screen().historyCount();
    // What cat printed, read back from the screen and its history: the
    // numbered lines, in order, up to the last.
    QStringList wrong;
    {
        QList<int> numbers;
        for (const QString &line : session->screen().snapshotText().split(QLatin1Char('\n'))) {
            bool ok = false;
            // Rows that do not begin with a number and a space, such as a prompt, are passed over.
            const int n = line.left(5).toInt(&ok);
            if (ok && line.size() > 5 && line.at(5) == QLatin1Char(' ')) {
                // Only the first differing line is kept for the report.
                if (line != plainLine(n) && wrong.isEmpty())
                    wrong += QStringLiteral("line %1 reads '%2'").arg(n).arg(line.left(60));
                numbers.append(n);
            }
        }
        // The oldest lines may have dropped out of the history, so the run may start at any
        // number, but it must end at 9999 without a gap.
        bool consecutive = !numbers.isEmpty() && numbers.last() == kLines - 1;
        for (qsizetype i = 1; consecutive && i < numbers.size(); ++i)
            consecutive = numbers.at(i) == numbers.at(i - 1) + 1;
        // With a history of 5000, for example, at least 5000 numbered lines must be found.
        if (!consecutive || numbers.size() < qMin(kLines, history))
            wrong += QStringLiteral("the screen and its history hold %1 numbered lines, not the last %2 in order")
                         .arg(numbers.size())
                         .arg(qMin(kLines, history));
    }

    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.setFont(view->font());
    edit.setFrameShape(QFrame::NoFrame);
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    // Gives the edit as many lines as the terminal can show and scroll back to. The limit drops
    // blocks from the top, so the newest lines stay, as in the terminal.
    edit.setMaximumBlockCount(history + session->screen().rows());
    QString plain;
    for (int i = 0; i < kLines; ++i)
        plain += plainLine(i) + QLatin1Char('\n');
    edit.setPlainText(plain);
    edit.resize(view->size());
    edit.show();
    edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());

    const QPointF at(50, 50);
    const auto wheelUp = [&] {
        // At the oldest line a further wheel step would leave the view still and time identical
        // frames. A turn of 400 notches back down makes room first, then the usual single notch up
        // follows.
        if (view->scrollOffset() >= history) {
            QWheelEvent down(at, view->mapToGlobal(at), {}, {0, -120 * 400}, Qt::NoButton, {}, Qt::NoScrollPhase,
                             false);
            QApplication::sendEvent(view, &down);
        }
        QWheelEvent event(at, view->mapToGlobal(at), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &event);
    };
    const auto editUp = [&] {
        QScrollBar *bar = edit.verticalScrollBar();
        // Wraps like the terminal's scroll: from 2 the value is clamped to 0, and the next call
        // jumps to the bottom.
        bar->setValue(bar->value() <= 0 ? bar->maximum() : bar->value() - 3);
    };
    // Warm both once, then measure in turn.
    renderFrames(view, wheelUp);
    renderFrames(&edit, editUp);
    // Taken after the warm-up, which has already moved the view.
    const int offsetBefore = view->scrollOffset();
    const Frames terminal = renderFrames(view, wheelUp);
    if (view->scrollOffset() == offsetBefore)
        wrong += QStringLiteral("the wheel did not scroll the terminal view");
    const Frames text = renderFrames(&edit, editUp);

    std::printf("bench_terminalview: %d coloured lines printed by cat into a %dx%d page in %.0f ms (history %d)\n",
                kLines, view->cols(), view->rows(), fillMs, history);
    std::printf("  terminal view   %6.3f ms a frame  %7.0f fps  (%d frames, 3 lines back each)\n", terminal.meanMs,
                1000.0 / terminal.meanMs, terminal.frames);
    std::printf("  QPlainTextEdit  %6.3f ms a frame  %7.0f fps\n", text.meanMs, 1000.0 / text.meanMs);
    std::printf("  ratio terminal / text edit: %.2f (goal: at most 1.5, and 60 fps or more)\n",
                terminal.meanMs / text.meanMs);
    service.closeAll();
    for (const QString &line : std::as_const(wrong))
        std::printf("WRONG: %s\n", qPrintable(line));
    if (!wrong.isEmpty())
        std::printf("FAILED: a wrong screen above\n");
    // The exit code reflects the content and scroll checks alone; a ratio above the goal is
    // printed but still returns 0.
    return wrong.isEmpty() ? 0 : 1;
}
