// Answers of shapes a careless or hostile model sends, streamed into the real
// transcript (the application's theme applied) through appendAssistantDelta
// and its own paint timer: the CPU per second over the first and the last
// tenth of the stream, the longest the GUI thread could not answer a 5 ms
// ping, the final call and the CPU of the two seconds after it, and the
// paints. A cost that grows with the answer shows as a last tenth far above
// the first. After each run, untimed, the transcript must show what the same
// answer shows finalized at once, else it exits 1.
// Usage: bench_streamshapes SHAPE [RATE] [KB]; VORLEX_SHAPE_DELTA sets the
// characters of one delta (0: what the 16 ms step brought), VORLEX_SHAPE_STATE
// one of select, scrolled, hidden, resize, theme, stop, two, next (a new
// stream begun 50 ms after the end); VORLEX_SHAPE_PEER=1
// streams into a plain QTextEdit instead.
// SHAPE "list" prints the shapes.

#include "bench/benchanswer.h"
#include "bench/benchhome.h"
#include "core/settings/appsettings.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLayout>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextFrame>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

namespace {

// Counts the CPU of the whole process, all threads together, so work a view moves off the GUI
// thread is still charged. Only differences between two calls mean anything.
double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Calls part with 0, 1, 2 and so on until size is reached, then cuts: "keep ", "the ", "lock " for
// size 10 give "keep the l". The cut counts UTF-16 units and may fall inside markup or a surrogate
// pair. A size of zero or less gives an empty string; a part that stays empty would loop forever.
QString repeatTo(qsizetype size, const std::function<QString(int)> &part)
{
    QString text;
    for (int i = 0; text.size() < size; ++i)
        text += part(i);
    return text.left(size);
}

// Depends on i alone, so every run of a shape builds the same text. i must not be negative; 9
// starts again at "keep".
QString words(int i)
{
    static const QStringList pool = {QStringLiteral("keep"), QStringLiteral("the"), QStringLiteral("lock"),
                                     QStringLiteral("while"), QStringLiteral("entry"), QStringLiteral("is"),
                                     QStringLiteral("written"), QStringLiteral("before"), QStringLiteral("callback")};
    return pool.at(i % pool.size());
}

// Maps each name to a maker that takes the wanted length in QString characters, not bytes. The map
// keeps its keys sorted, which is the order the list is printed in.
std::map<QString, std::function<QString(qsizetype)>> shapes()
{
    std::map<QString, std::function<QString(qsizetype)>> s;
    s["para"] = [](qsizetype n) { return repeatTo(n, [](int i) { return words(i) + QLatin1Char(' '); }); };
    s["parainline"] = [](qsizetype n) {
        // The markup repeats every 4 pieces and the words every 9, so the same pair returns after
        // 36. Piece 3 is a link around "while".
        return repeatTo(n, [](int i) {
            switch (i % 4) {
            case 0: return QStringLiteral("`%1` ").arg(words(i));
            case 1: return QStringLiteral("**%1** ").arg(words(i));
            case 2: return QStringLiteral("*%1* ").arg(words(i));
            default: return QStringLiteral("[%1](https://x.test/%2) ").arg(words(i)).arg(i);
            }
        });
    };
    // One paragraph over many lines, no blank line: never cut.
    s["paralines"] = [](qsizetype n) {
        return repeatTo(n, [](int i) { return words(i) + (i % 12 == 11 ? QStringLiteral("\n") : QStringLiteral(" ")); });
    };
    s["paralinesinline"] = [](qsizetype n) {
        return repeatTo(n, [](int i) {
            return QStringLiteral("`%1`").arg(words(i)) + (i % 12 == 11 ? QStringLiteral("\n") : QStringLiteral(" "));
        });
    };
    s["fencelongline"] = [](qsizetype n) {
        // The 12 is the opening fence line (7 characters) plus the closing one with its leading
        // newline (5), so the answer is n long and the fence is closed.
        return QStringLiteral("```cpp\n") + repeatTo(n - 12, [](int i) { return QStringLiteral("x%1 = 1; ").arg(i); })
               + QStringLiteral("\n```\n");
    };
    s["headings"] = [](qsizetype n) {
        // Levels run from 1 to 6 and start over: i = 5 gives six signs, i = 6 gives one again.
        return repeatTo(n, [](int i) { return QStringLiteral("%1 Heading %2\n").arg(QString(1 + i % 6, QLatin1Char('#'))).arg(i); });
    };
    s["headingsprose"] = [](qsizetype n) {
        return repeatTo(n, [](int i) { return QStringLiteral("## Heading %1\nsome words `here`\n").arg(i); });
    };
    s["nestedlists"] = [](qsizetype n) {
        return repeatTo(n, [](int i) {
            // Indents grow by two spaces from 0 to 14, then item 8 drops to the margin and closes
            // seven nested levels at once.
            const int depth = i % 8;
            return QString(depth * 2, QLatin1Char(' ')) + QStringLiteral("- item %1 `code`\n").arg(i);
        });
    };
    s["quotelists"] = [](qsizetype n) {
        return repeatTo(n, [](int i) {
            // Quote depth cycles through 1 to 3 while the list kind alternates, so neighbouring
            // lines always differ in both: "> 1. item 0", "> > - item 1", "> > > 1. item 2".
            const int depth = 1 + i % 3;
            QString q;
            for (int k = 0; k < depth; ++k)
                q += QStringLiteral("> ");
            return q + (i % 2 ? QStringLiteral("- item %1\n") : QStringLiteral("1. item %1\n")).arg(i);
        });
    };
    s["tinyfences"] = [](qsizetype n) {
        return repeatTo(n, [](int i) { return QStringLiteral("```\nx%1\n```\n").arg(i); });
    };
    s["openfence"] = [](qsizetype n) {
        // The opening line is 10 characters and no closing fence follows, so the code block is
        // still open when the text ends. Both %1 take the same number, as in "v3 = 3".
        return QStringLiteral("```python\n") + repeatTo(n - 10, [](int i) { return QStringLiteral("v%1 = %1\n").arg(i); });
    };
    s["widetable"] = [](qsizetype n) {
        QString head = QStringLiteral("|");
        QString sep = QStringLiteral("|");
        for (int c = 0; c < 300; ++c)
            head += QStringLiteral(" c%1 |").arg(c), sep += QStringLiteral("---|");
        // The 2 stands for the two newlines. Header and separator alone take 3194 characters with
        // them, so a smaller n leaves no room for rows and the answer is longer than asked.
        return head + QLatin1Char('\n') + sep + QLatin1Char('\n') + repeatTo(n - head.size() - sep.size() - 2, [](int i) {
                   QString row = QStringLiteral("|");
                   for (int c = 0; c < 300; ++c)
                       row += QStringLiteral(" %1 |").arg(i);
                   return row + QLatin1Char('\n');
               });
    };
    // One row of a two-column table that never ends: cells added one by one.
    s["growrow"] = [](qsizetype n) {
        return QStringLiteral("| a | b |\n|---|---|\n|") + repeatTo(n - 20, [](int i) { return QStringLiteral(" v%1 |").arg(i); });
    };
    s["rtl"] = [](qsizetype n) {
        return repeatTo(n, [](int i) {
            // Every fifth piece is a paragraph break, so a paragraph holds four sentences, each
            // with a left-to-right path inside right-to-left text.
            return i % 5 == 4 ? QStringLiteral("\n\n")
                              : QStringLiteral("این یک متن فارسی است و کد `src/file%1.cpp` را تغییر می‌دهد. ").arg(i);
        });
    };
    s["rtlpara"] = [](qsizetype n) {
        return repeatTo(n, [](int i) { return QStringLiteral("هذا نص عربي طويل جدا %1 ").arg(i); });
    };
    s["mixed"] = [](qsizetype n) {
        return repeatTo(n, [](int i) {
            return QStringLiteral("English then عربي then فارسی %1 and back ").arg(i);
        });
    };
    s["emoji"] = [](qsizetype n) {
        return repeatTo(n, [](int i) {
            return QString::fromUtf8("e\xcc\x81\xcc\x82 \xf0\x9f\x98\x80\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb %1 ").arg(i);
        });
    };
    s["crlf"] = [](qsizetype n) {
        return repeatTo(n, [](int i) {
            // A delta can end between the carriage return and its newline, so the view may meet
            // the two halves in separate calls.
            return QStringLiteral("## Part %1\r\n\r\nSome `code` and **bold** words.\r\n\r\n- a\r\n- b\r\n\r\n").arg(i);
        });
    };
    s["prose"] = [](qsizetype n) {
        return repeatTo(n, [](int i) {
            return QStringLiteral("## Part %1\n\nThe change in `src/module%1.cpp` moves the **check** before the loop.\n\n"
                                  "- keep the lock\n- release it\n\n")
                .arg(i);
        });
    };
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    // Declared first so that it is destroyed last: the directory outlives the application, the
    // settings and the views. The home is switched before any of them is built.
    QTemporaryDir home;
    BenchHome::use(home.path());
    QApplication app(argc, argv);
    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    const auto all = shapes();
    const QString shape = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("list");
    // "list" is no key of the map, so it lands here too. An unknown shape prints the same names
    // but exits with 2.
    if (!all.count(shape)) {
        for (const auto &[name, make] : all)
            std::printf("%s\n", qPrintable(name));
        return shape == QLatin1String("list") ? 0 : 2;
    }
    // Characters per second. Text that is not a number reads as 0, and a rate of zero or less
    // sends the whole answer in one step.
    const double rate = argc > 2 ? QByteArray(argv[2]).toDouble() : 51200.0;
    const qsizetype kb = argc > 3 ? QByteArray(argv[3]).toLongLong() : 200;
    const QString text = all.at(shape)(kb * 1024);
    const int deltaChars = qEnvironmentVariableIntValue("VORLEX_SHAPE_DELTA");
    const QByteArray state = qgetenv("VORLEX_SHAPE_STATE");

    QStringList expected;
    {
        // The reference has the size of the measured view, and its scope ends before that view is
        // built, so it adds nothing to the measured times.
        ChatTranscriptView view;
        view.resize(900, 700);
        view.show();
        QApplication::processEvents();
        view.beginAssistantStream(QStringLiteral("Agent"));
        BenchAnswer::finishWhole(view, text);
        expected = BenchAnswer::shownAnswer(view);
    }

    QWidget window;
    // The window has no layout, so each child is sized by hand. It is declared before its children
    // so that they are destroyed first and detach themselves; the other way round it would delete
    // objects on the stack.
    window.resize(900, 700);
    ChatTranscriptView view(&window);
    view.resize(900, 700);
    ChatTranscriptView other(&window);
    other.resize(900, 700);
    other.move(0, 0);
    // Children not hidden explicitly appear together with their window, so this has to come before
    // show().
    if (state != "two")
        other.hide();
    window.show();
    QApplication::processEvents();
    // A history above the answer, so a view scrolled up has somewhere to be.
    // VORLEX_SHAPE_HISTORY sets the messages above (6): 40 bring the scroll bar before the answer.
    const int history = qEnvironmentVariableIsSet("VORLEX_SHAPE_HISTORY") ? qEnvironmentVariableIntValue("VORLEX_SHAPE_HISTORY") : 6;
    for (int i = 0; i < history; ++i)
        view.appendUserMessage(QStringLiteral("Please explain this part in detail, with examples."), QString());
    QApplication::processEvents();
    view.beginAssistantStream(QStringLiteral("Agent"));
    if (state == "two")
        other.beginAssistantStream(QStringLiteral("Agent"));
    // Counts timeouts of the stream's paint timer in the first view, not paint events. Without a
    // timer of that name the count stays 0 and the wait at the end of the stream is skipped.
    int paints = 0;
    if (auto *due = view.findChild<QTimer *>(QStringLiteral("chatStreamPaint")))
        QObject::connect(due, &QTimer::timeout, &view, [&paints] { ++paints; });
    const QTimer *due = view.findChild<QTimer *>(QStringLiteral("chatStreamPaint"));

    // VORLEX_SHAPE_PEER=1: a plain QTextEdit appends the chunks instead and
    // follows the end, for the costs Qt's own layout has with the shape.
    const bool peer = qEnvironmentVariableIntValue("VORLEX_SHAPE_PEER") == 1;
    // A child created after its window is shown stays hidden until show() is called, so outside
    // peer runs this widget is never seen.
    QTextEdit plain(&window);
    plain.setReadOnly(true);
    plain.resize(900, 700);
    if (peer) {
        view.hide();
        plain.show();
        QApplication::processEvents();
    }
    // The peer path returns before the splitting, so VORLEX_SHAPE_DELTA does not affect it.
    // Otherwise a step of 819 characters with a delta of 100 makes nine calls, the last with 19,
    // all within one timer callback.
    const auto feed = [&](const QString &chunk) {
        if (peer) {
            // A cursor of its own leaves the widget's cursor and any selection alone; following
            // the end is then done by the scroll bar.
            QTextCursor end(plain.document());
            end.movePosition(QTextCursor::End);
            end.insertText(chunk);
            plain.verticalScrollBar()->setValue(plain.verticalScrollBar()->maximum());
            return;
        }
        if (deltaChars <= 0) {
            view.appendAssistantDelta(chunk);
            if (state == "two")
                other.appendAssistantDelta(chunk);
            return;
        }
        for (qsizetype at = 0; at < chunk.size(); at += deltaChars) {
            view.appendAssistantDelta(chunk.mid(at, deltaChars));
            if (state == "two")
                other.appendAssistantDelta(chunk.mid(at, deltaChars));
        }
    };

    QElapsedTimer wall, sinceTick;
    double longest = 0;
    double longestAt = 0;
    QTimer ping;
    ping.setInterval(5);
    // Measures the time between two ticks, so a free thread shows about 5 ms and one blocked for
    // 80 ms at least 80. longestAt is when the gap ended, not when it began.
    QObject::connect(&ping, &QTimer::timeout, [&] {
        const double gap = double(sinceTick.nsecsElapsed()) / 1e6;
        if (gap > longest)
            longest = gap, longestAt = wall.elapsed();
        sinceTick.restart();
    });
    const bool burst = rate <= 0;
    // Planned length in ms: 204800 characters at 51200 per second give 4000. A burst uses 1, so
    // its marks for the first and last tenth both fall on the first tick, after the text was fed.
    const qint64 total = burst ? 1 : qint64(text.size() / rate * 1000.0);
    qsizetype sent = 0;
    double firstStart = 0, firstCpu = -1, lastStart = -1, lastStartWall = 0;
    int firstPaints = 0, lastPaintsBefore = 0;
    bool changed = false;
    QEventLoop loop;
    QTimer feeder;
    feeder.setInterval(16);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const qint64 now = wall.elapsed();
        // Derived from the clock, not from a fixed amount per tick, so a blocked thread gets the
        // backlog in one chunk. At 51200 per second, 16 ms make 819 characters due; if the next
        // tick comes at 116 ms, 5939 are due and 5120 are sent.
        const qsizetype dueChars = burst ? text.size() : qMin(text.size(), qsizetype(double(now) * rate / 1000.0));
        if (dueChars > sent) {
            feed(text.mid(sent, dueChars - sent));
            sent = dueChars;
        }
        // Happens once, right after the feed that reaches half of the text, so the change meets an
        // answer already partly shown.
        if (!changed && sent >= text.size() / 2) {
            changed = true;
            if (state == "resize")
                window.resize(600, 500), view.resize(600, 500);
            else if (state == "theme")
                theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
            else if (state == "hidden")
                view.hide();
        }
        // The negative start value marks "not taken yet". The result is CPU ms per second of wall
        // time: 150 ms used in 400 ms give 375, printed as 37.5%.
        if (firstCpu < 0 && now >= total / 10)
            firstCpu = (cpuMs() - firstStart) / (qMax<double>(1, now) / 1000.0), firstPaints = paints;
        // Opens the last window, at 3600 ms of 4000. It closes only after the wait for late
        // paints, so a view that falls behind is charged for catching up.
        if (lastStart < 0 && now >= total - total / 10)
            lastStart = cpuMs(), lastStartWall = now, lastPaintsBefore = paints;
        // Repeated on every tick, so any scrolling the view does in between is undone.
        if (state == "scrolled" && sent > 2000)
            view.verticalScrollBar()->setValue(0);
        if (state == "select") {
            // A selection held in the last piece shown.
            const auto bodies = view.findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
            for (QTextBrowser *b : bodies) {
                // Visits every visible body and selects again only where the selection was lost.
                // More than 8 characters guarantees that positions 1 and 7 exist.
                if (b->isVisible() && !b->textCursor().hasSelection() && b->document()->characterCount() > 8) {
                    QTextCursor c(b->document());
                    c.setPosition(1);
                    c.setPosition(7, QTextCursor::KeepAnchor);
                    b->setTextCursor(c);
                }
            }
        }
        if (sent >= text.size()) {
            // Stopped first, because the event processing below would otherwise run this callback
            // again from within itself. The ping keeps ticking there, so gaps during the wait
            // still count.
            feeder.stop();
            QElapsedTimer waited;
            waited.start();
            // VORLEX_SHAPE_ENDNOW=1: the end follows the last delta, as from a
            // model, while the paints may still be behind.
            while (due && due->isActive() && waited.elapsed() < 60000 && !qEnvironmentVariableIsSet("VORLEX_SHAPE_ENDNOW"))
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            QCoreApplication::processEvents();
            loop.quit();
        }
    });
    // Both clocks and the CPU baseline are set before the timers start, since the first ticks
    // already read them.
    wall.start();
    sinceTick.start();
    firstStart = cpuMs();
    ping.start();
    feeder.start();
    loop.exec();
    // The most top-level frames, tables included, found in any one body. Taken before the final
    // call, so it describes the streamed state.
    int frames = 0;
    for (QTextBrowser *b : view.findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody")))
        frames = qMax(frames, int(b->document()->rootFrame()->childFrames().size()));
    const double lastCpu = (cpuMs() - lastStart) / (qMax<double>(1, wall.elapsed() - lastStartWall) / 1000.0);
    const int lastPaints = paints - lastPaintsBefore;
    const double streamWall = wall.elapsed();
    // Covers just the synchronous part of the call; whatever the view defers shows up in the two
    // seconds after it.
    QElapsedTimer fin;
    fin.start();
    if (peer)
        ;
    else if (state == "stop")
        view.endAssistantStream();
    else
        view.finalizeAssistantStream(text);
    const double finalMs = fin.nsecsElapsed() / 1e6;
    // Placed between the two measurements, so finishing the second view is charged neither to the
    // final call nor to the time after it.
    if (state == "two")
        other.finalizeAssistantStream(text);
    const double after = cpuMs();
    double afterGap = 0;
    // Drops the time spent in the final calls, which the next ping would otherwise report as a
    // gap. The stream's longest gap is saved before the counter is cleared for the second phase.
    sinceTick.restart();
    const double gapBefore = longest;
    const double gapBeforeAt = longestAt;
    longest = 0;
    // "next": the next part of the turn begins 50 ms after the end, as after
    // a quick tool call, while the paints may still be behind the end.
    if (state == "next") {
        QTimer::singleShot(50, &view, [&view] {
            view.beginAssistantStream(QStringLiteral("Agent"));
            view.appendAssistantDelta(QStringLiteral("The next part."));
        });
    }
    // Runs the same loop a second time. The feeder is stopped by now, so what is measured is the
    // view's remaining work plus the small cost of the ping.
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    afterGap = longest;
    const double afterCpu = cpuMs() - after;
    ping.stop();
    // CPU ms per second divided by 10 is percent of one core, so several busy threads can exceed
    // 100.
    std::printf("%-16s %-9s delta %3d rate %7.0f size %7lld  stream %6.0f ms  cpu/s first %5.1f%% last %5.1f%%  "
                "paints %4d (first tenth %d, last %d)  longest gap %7.1f ms at %6.0f ms  final %7.1f ms  after: cpu %6.1f ms gap %6.1f ms  frames %d\n",
                qPrintable(shape), state.isEmpty() ? "-" : state.constData(), deltaChars, rate,
                static_cast<long long>(text.size()), streamWall, firstCpu / 10.0, lastCpu / 10.0, paints, firstPaints,
                lastPaints, gapBefore, gapBeforeAt, finalMs, afterCpu, afterGap, frames);
    std::fflush(stdout);
    if (peer) {
        std::printf("(a plain QTextEdit)\n");
        return plain.toPlainText() == text ? 0 : 1;
    }
    // The remaining states (stop, resize, theme, next) return 0 without a comparison. After "next"
    // the view also holds the text of a further part, which the reference lacks.
    if (state.isEmpty() || state == "select" || state == "scrolled" || state == "two" || state == "hidden") {
        // A view hidden halfway is shown again and its pending events are handled before its text
        // is read.
        if (state == "hidden")
            view.show(), QApplication::processEvents();
        if (const QStringList shown = BenchAnswer::shownAnswer(view); shown != expected) {
            std::printf("WRONG: %s streamed shows other text than finalized at once: %s\n", qPrintable(shape),
                        qPrintable(BenchAnswer::firstDifference(shown, expected)));
            return 1;
        }
    }
    return 0;
}
