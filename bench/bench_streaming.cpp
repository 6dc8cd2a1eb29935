// A 200 KB answer streamed into the real transcript (the application's theme
// applied) at 2,000 characters a second and at 50 KB/s, beside a plain
// QTextEdit that appends the same chunks and follows the end as the
// transcript does: the CPU taken per second of stream
// over its first and its last tenth, the longest the GUI thread could not
// answer (a 5 ms ping), and the work once the stream has ended (the final
// call and the CPU of the two seconds after it), and the pixels painted.
// Each run also prints its cost in each tenth of the stream and the last
// three tenths over the second to fourth, where a cost that grows with the
// answer shows beyond one tenth's noise.
// Goal: at the end of the answer the transcript within 1.5x of the
// QTextEdit's CPU per second. Run offscreen; VORLEX_BENCH_KB sets the size,
// VORLEX_BENCH_RATE (2000 or 51200) runs that rate alone, VORLEX_BENCH_RUNS
// the pairs of runs taken in turn (5 at 50 KB/s, 1 at 2,000). After each run,
// untimed, the transcript must show the pieces the same answer shows when
// finalized at once, and the QTextEdit hold the text sent; else it exits 1.
// Then, at 50 KB/s, an answer that is one code fence of 6,000 lines, a table
// of 3,000 rows, a list of 3,000 bullets, one of 3,000 numbered items, one
// numbered from 7, one whose items each go on on a second line, and a
// quote of 3,000 lines: the time of a paint (its CPU
// over the paints of a tenth) in the first and the last tenth, and their
// ratio, where a cost that grows with the open block shows, and the final
// call's time; the table's row is clicked into once while it streams, the
// click timed. VORLEX_BENCH_LONG=only runs these
// alone, =0 leaves them out. VORLEX_BENCH_SELECT=1 holds a selection in the
// piece still being written from its first letters on, as a user reading it
// would: a paint then costs what it costs without one. VORLEX_BENCH_PIECES=1
// adds, beside each run, the answer's pieces made plainly in the widgets of
// an answer's block with their plain text, shown and left unseen.

#include "bench/benchanswer.h"
#include "bench/benchhome.h"
#include "core/settings/appsettings.h"
#include "ui/editor/codesyntaxhighlighter.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chattranscriptview.h"
#include "ui/transcript/markdownrenderer.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Prose paragraphs, lists, a table and code fences, as agents answer.
QString answer(qsizetype size)
{
    QString text;
    for (int i = 0; text.size() < size; ++i) {
        text += QStringLiteral("## Part %1\n\nThe change in `src/module%1.cpp:%2` moves the **check** before the loop, so "
                               "the reader never sees a half-written entry; the test *module%1_test* covers it.\n\n")
                    .arg(i)
                    .arg(10 + i % 80);
        text += QStringLiteral("- keep the lock while the entry is written\n- release it before the callback\n\n");
        if (i % 3 == 0)
            text += QStringLiteral("| file | lines |\n|---|---|\n| a%1.cpp | 12 |\n| b%1.cpp | 40 |\n\n").arg(i);
        if (i % 4 == 0)
            text += QStringLiteral("```cpp src/module%1.cpp\nvoid step%1(Entry &e)\n{\n    std::lock_guard lock(m);\n"
                                   "    e.write();\n}\n```\n\n")
                        .arg(i);
    }
    return text.left(size);
}

// Sums the area of every paint event the widgets under a window get.
class PaintedArea final : public QObject {
public:
    double pixels = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
                pixels += double(r.width()) * r.height();
        }
        return false;
    }
};

struct Result {
    double paintedMpx = 0;
    double firstCpuPerSec = 0;
    double lastCpuPerSec = 0;
    double longestGapMs = 0;
    double finalMs = 0;
    double afterCpuMs = 0;
    // The CPU of a tenth over the paints in it, when they are counted.
    double firstPaintMs = 0;
    double lastPaintMs = 0;
    // Each tenth of the stream: its CPU per second, and per paint when the
    // paints are counted. One tenth at 50 KB/s is a few tenths of a second,
    // which one stall moves a lot; the run of tenths shows a trend.
    QList<double> tenthCpuPerSec;
    QList<double> tenthPaintMs;
    QList<double> tenthPaints;
};

// Streams `text` at `rate` characters a second in 16 ms steps into `feed`,
// then calls `finish`. `paints`, when given, counts the paints so far, and
// the paint `paintDue` (a timer) is waited for after the last delta.
Result run(const QString &text, double rate, const std::function<void(const QString &)> &feed,
           const std::function<void()> &finish, const int *paints = nullptr, const QTimer *paintDue = nullptr)
{
    Result r;
    QElapsedTimer wall;
    QElapsedTimer sinceTick;
    double longest = 0;
    QTimer ping;
    ping.setInterval(5);
    QObject::connect(&ping, &QTimer::timeout, [&] {
        longest = qMax(longest, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    });
    qsizetype sent = 0;
    const qint64 total = qint64(text.size() / rate * 1000.0);
    double firstStart = 0, firstEnd = -1, lastStart = -1;
    int paintsBefore = 0;
    qint64 lastStartWall = 0;
    double tenthCpu = 0;
    qint64 tenthWall = 0;
    int tenthPaints = 0;
    const auto endTenth = [&](qint64 now) {
        const double cpu = cpuMs();
        r.tenthCpuPerSec.append((cpu - tenthCpu) / (qMax(qint64(1), now - tenthWall) / 1000.0));
        if (paints) {
            r.tenthPaintMs.append((cpu - tenthCpu) / qMax(1, *paints - tenthPaints));
            r.tenthPaints.append(*paints - tenthPaints);
        }
        tenthCpu = cpu, tenthWall = now;
        if (paints)
            tenthPaints = *paints;
    };
    PaintedArea painted;
    qApp->installEventFilter(&painted);
    QEventLoop loop;
    QTimer feeder;
    feeder.setInterval(16);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const qint64 now = wall.elapsed();
        const qsizetype due = qMin(text.size(), qsizetype(double(now) * rate / 1000.0));
        if (due > sent) {
            feed(text.mid(sent, due - sent));
            sent = due;
        }
        if (r.tenthCpuPerSec.size() < 9 && now >= total * (r.tenthCpuPerSec.size() + 1) / 10)
            endTenth(now);
        if (firstEnd < 0 && now >= total / 10) {
            firstEnd = cpuMs(), r.firstCpuPerSec = (firstEnd - firstStart) / (double(now) / 1000.0);
            if (paints)
                r.firstPaintMs = (firstEnd - firstStart) / qMax(1, *paints);
        }
        if (lastStart < 0 && now >= total - total / 10) {
            lastStart = cpuMs(), r.lastCpuPerSec = now;
            if (paints)
                paintsBefore = *paints, lastStartWall = now;
        }
        if (sent >= text.size()) {
            feeder.stop();
            const double end = cpuMs();
            r.lastCpuPerSec = (end - lastStart) / ((double(now) - r.lastCpuPerSec) / 1000.0);
            // The last paint, of the last delta, is still to come.
            if (paints) {
                QElapsedTimer waited;
                waited.start();
                // Blocks until an event comes: the overload with a time
                // returns at once when none is pending, and spun here, its
                // CPU counted as the last tenth's.
                while (paintDue && paintDue->isActive() && waited.elapsed() < 2000)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                QCoreApplication::processEvents();
                const double spent = cpuMs() - lastStart;
                r.lastPaintMs = spent / qMax(1, *paints - paintsBefore);
                // Paints longer than the stream's steps end it in one step:
                // the tenth then lasts until its last paint is done.
                r.lastCpuPerSec = spent / (qMax(qint64(1), wall.elapsed() - lastStartWall) / 1000.0);
            }
            while (r.tenthCpuPerSec.size() < 10)
                endTenth(wall.elapsed());
            loop.quit();
        }
    });
    wall.start();
    sinceTick.start();
    firstStart = cpuMs();
    tenthCpu = firstStart;
    ping.start();
    feeder.start();
    loop.exec();
    QElapsedTimer fin;
    fin.start();
    finish();
    r.finalMs = double(fin.nsecsElapsed()) / 1e6;
    const double after = cpuMs();
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    r.afterCpuMs = cpuMs() - after;
    qApp->removeEventFilter(&painted);
    r.paintedMpx = painted.pixels / 1e6;
    ping.stop();
    r.longestGapMs = longest;
    return r;
}

// A plain QTextEdit that appends the same chunks and follows the end, as the
// transcript does; `wrong` is set when it ends holding other text than sent.
Result runPeer(const QString &text, double rate, bool &wrong, bool countPaints = false)
{
    QTextEdit edit;
    edit.setReadOnly(true);
    edit.resize(900, 700);
    edit.show();
    QApplication::processEvents();
    int paints = 0;
    const Result r = run(
        text, rate,
        [&](const QString &chunk) {
            QTextCursor cursor(edit.document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(chunk);
            edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
            ++paints;
        },
        [] {}, countPaints ? &paints : nullptr);
    if (const QString held = edit.toPlainText(); held != text) {
        std::printf("WRONG: QTextEdit at %.0f ch/s holds %lld characters, not the %lld sent\n", rate,
                    static_cast<long long>(held.size()), static_cast<long long>(text.size()));
        wrong = true;
    }
    return r;
}

// The answer's pieces in the widgets an answer's block is made of, each
// built once with its plain text when its last line has come: a prose
// browser per prose segment and a code card (header, title, Copy, Apply,
// highlighted body) per fence, in a column that follows the end, or with
// `follow` false stays at its top so that what comes is never drawn. No open
// text is shown and nothing is rendered as markdown: what the widgets cost
// made plainly, beside laying their text out once.
Result runPieces(const QString &text, double rate, bool follow)
{
    struct Piece {
        bool code = false;
        QString body;
        QString header;
        qsizetype end = 0;
    };
    QList<Piece> pieces;
    {
        Piece open;
        QString fence;
        QList<qsizetype> item;
        qsizetype at = 0;
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            const qsizetype next = at + line.size() + 1;
            if (open.code && TranscriptMarkdown::leavesFence(line, fence, item)) {
                pieces.append(Piece{true, open.body, open.header, at});
                open = Piece{};
            }
            const QString marker = TranscriptMarkdown::fenceMarker(line, item);
            const bool closes = open.code && TranscriptMarkdown::closesFence(line, fence, item);
            if (!open.code)
                item = TranscriptMarkdown::fenceItem(line, item);
            if (!open.code && !marker.isEmpty()) {
                if (!open.body.trimmed().isEmpty())
                    pieces.append(Piece{false, open.body, {}, at});
                open = Piece{true, {}, line.trimmed().mid(3), 0};
                fence = marker;
            } else if (closes) {
                pieces.append(Piece{true, open.body, open.header, next});
                open = Piece{};
            } else {
                open.body += (open.body.isEmpty() ? QString() : QStringLiteral("\n")) + line;
            }
            at = next;
        }
        if (!open.body.trimmed().isEmpty())
            pieces.append(Piece{open.code, open.body, open.header, text.size()});
    }
    QScrollArea area;
    area.setWidgetResizable(true);
    area.setFrameShape(QFrame::NoFrame);
    auto *column = new QWidget;
    // Grown, it draws only what is new, as the transcript's block does.
    column->setAttribute(Qt::WA_StaticContents);
    auto *box = new QVBoxLayout(column);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(4);
    box->addStretch();
    area.setWidget(column);
    area.resize(900, 700);
    QScrollBar *down = area.verticalScrollBar();
    if (follow)
        QObject::connect(down, &QScrollBar::rangeChanged, down, [down](int, int max) { down->setValue(max); });
    area.show();
    QApplication::processEvents();
    const BrandPalette brand = BrandPalette::current();
    const int width = area.viewport()->width();
    const auto make = [&](const Piece &piece) -> QWidget * {
        if (!piece.code) {
            auto *browser = new QTextBrowser(column);
            browser->setObjectName(QStringLiteral("chatAssistantBody"));
            browser->setReadOnly(true);
            browser->setOpenExternalLinks(false);
            browser->setOpenLinks(false);
            browser->setFrameShape(QFrame::NoFrame);
            QFont font = browser->font();
            font.setPixelSize(15);
            browser->setFont(font);
            browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            browser->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            browser->setPlainText(piece.body);
            browser->document()->setTextWidth(width);
            browser->setFixedHeight(int(std::ceil(browser->document()->size().height())));
            return browser;
        }
        auto *card = new QFrame(column);
        card->setObjectName(QStringLiteral("chatCodeCard"));
        card->setAttribute(Qt::WA_StyledBackground);
        auto *cardBox = new QVBoxLayout(card);
        cardBox->setContentsMargins(0, 0, 0, 0);
        cardBox->setSpacing(0);
        auto *header = new QWidget(card);
        header->setObjectName(QStringLiteral("chatCodeHeader"));
        auto *headerBox = new QHBoxLayout(header);
        headerBox->setContentsMargins(10, 6, 8, 6);
        headerBox->setSpacing(8);
        QString lang;
        QString path;
        ChatTranscriptView::parseFenceHeader(piece.header, &lang, &path);
        auto *title = new QLabel(path.isEmpty() ? (lang.isEmpty() ? QStringLiteral("code") : lang) : path, header);
        title->setObjectName(QStringLiteral("chatCodeTitle"));
        title->setTextFormat(Qt::PlainText);
        title->setTextInteractionFlags(Qt::TextSelectableByMouse);
        headerBox->addWidget(title, 1);
        for (const auto &[name, label] : {std::pair{"chatCodeCopy", "Copy"}, std::pair{"chatCodeApply", "Apply"}}) {
            if (!path.isEmpty() || QLatin1String(name) == QLatin1String("chatCodeCopy")) {
                auto *button = new QPushButton(QString::fromLatin1(label), header);
                button->setObjectName(QString::fromLatin1(name));
                button->setCursor(Qt::PointingHandCursor);
                button->setFlat(true);
                headerBox->addWidget(button);
            }
        }
        cardBox->addWidget(header);
        auto *body = new QPlainTextEdit(card);
        body->setObjectName(QStringLiteral("chatCodeBody"));
        body->setReadOnly(true);
        body->setFrameShape(QFrame::NoFrame);
        auto *highlighter = new CodeSyntaxHighlighter(body->document());
        highlighter->setLanguage(CodeSyntaxHighlighter::languageFromPath(path.isEmpty() ? QStringLiteral("file.cpp") : path));
        body->setPlainText(piece.body);
        body->setTabChangesFocus(true);
        body->setFocusPolicy(Qt::NoFocus);
        body->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QPalette pal = body->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            pal.setColor(group, QPalette::Base, brand.inset);
            pal.setColor(group, QPalette::Text, brand.textBody);
            pal.setColor(group, QPalette::WindowText, brand.textBody);
        }
        body->setPalette(pal);
        body->viewport()->setPalette(pal);
        const int lines = std::clamp(int(piece.body.count(QLatin1Char('\n'))) + 1, 2, 16);
        body->setFixedHeight(qMin(220, 15 * lines + 10));
        cardBox->addWidget(body);
        return card;
    };
    qsizetype sent = 0;
    qsizetype made = 0;
    const auto upTo = [&](qsizetype end) {
        while (made < pieces.size() && pieces.at(made).end <= end) {
            QWidget *piece = make(pieces.at(made++));
            box->insertWidget(box->count() - 1, piece);
        }
    };
    return run(
        text, rate,
        [&](const QString &chunk) {
            sent += chunk.size();
            upTo(sent);
        },
        [&] { upTo(text.size()); });
}

// The code of each fenced block of `text`, marked as shownAnswer marks it.
QStringList fencedCode(const QString &text)
{
    QStringList blocks;
    QStringList code;
    bool inFence = false;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("```"))) {
            if (inFence)
                blocks += QStringLiteral("<code>") + code.join(QLatin1Char('\n'));
            inFence = !inFence;
            code.clear();
        } else if (inFence) {
            code += line;
        }
    }
    return blocks;
}

QStringList codeOf(const QStringList &shown)
{
    QStringList code;
    for (const QString &entry : shown) {
        if (entry.startsWith(QLatin1String("<code>")))
            code += entry;
    }
    return code;
}

// The answer's prose browser holding the most text.
QTextBrowser *longestBody(const ChatTranscriptView &view)
{
    QTextBrowser *longest = nullptr;
    for (QTextBrowser *body : view.findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"))) {
        if (!longest || body->document()->characterCount() > longest->document()->characterCount())
            longest = body;
    }
    return longest;
}

// A left click at `at` in `browser`'s viewport, press and release.
void click(QTextBrowser *browser, const QPointF &at)
{
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, browser->viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, {});
        QApplication::sendEvent(browser->viewport(), &event);
    }
}

// The piece of the streamed answer still being written: the last one shown.
// With `select`, a selection of its first letters is put there when it holds
// none; the piece is looked up in both modes, so both pay the look-up.
void holdSelection(const ChatTranscriptView &view, bool select)
{
    const int last = view.itemCount() - 1;
    if (last < 0 || view.itemAt(last).kind != ChatTranscriptView::Assistant || !view.itemAt(last).content)
        return;
    const QLayout *box = view.itemAt(last).content->layout();
    QWidget *open = nullptr;
    for (int k = box ? box->count() - 1 : -1; k >= 0 && !open; --k) {
        QWidget *piece = box->itemAt(k)->widget();
        if (piece && !piece->isHidden())
            open = piece;
    }
    if (!open || !select)
        return;
    if (auto *prose = qobject_cast<QTextBrowser *>(open)) {
        if (!prose->textCursor().hasSelection() && prose->document()->characterCount() > 8) {
            QTextCursor chosen(prose->document());
            chosen.setPosition(1);
            chosen.setPosition(7, QTextCursor::KeepAnchor);
            prose->setTextCursor(chosen);
        }
    } else if (auto *code = open->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"))) {
        if (!code->textCursor().hasSelection() && code->document()->characterCount() > 8) {
            QTextCursor chosen(code->document());
            chosen.setPosition(1);
            chosen.setPosition(7, QTextCursor::KeepAnchor);
            code->setTextCursor(chosen);
        }
    }
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype half = values.size() / 2;
    return values.size() % 2 ? values.at(half) : (values.at(half - 1) + values.at(half)) / 2.0;
}

// The last three tenths over the second to fourth (the first holds the
// start): above 1 where a cost grows as the answer does.
double trend(const QList<double> &tenths)
{
    if (tenths.size() < 10)
        return 0;
    const double early = median(tenths.mid(1, 3));
    return early > 0 ? median(tenths.mid(7, 3)) / early : 0.0;
}

QString series(const QList<double> &values, double scale)
{
    QStringList shown;
    for (const double v : values)
        shown += QString::number(v * scale, 'f', 1);
    return shown.join(QLatin1Char(' '));
}

void print(const char *name, double rate, const Result &r)
{
    std::printf("%-12s %7.0f ch/s  cpu/s first %5.1f%%  last %5.1f%%  longest gap %7.1f ms  final call %6.1f ms  "
                "cpu after end %6.1f ms  painted %7.1f Mpx\n",
                name, rate, r.firstCpuPerSec / 10.0, r.lastCpuPerSec / 10.0, r.longestGapMs, r.finalMs, r.afterCpuMs,
                r.paintedMpx);
    std::printf("%-12s cpu/s by tenth (%%): %s  trend %.2fx\n", name, qPrintable(series(r.tenthCpuPerSec, 0.1)),
                trend(r.tenthCpuPerSec));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    BenchHome::use(home.path());
    QApplication app(argc, argv);
    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    const qsizetype kb = qEnvironmentVariableIsSet("VORLEX_BENCH_KB") ? qEnvironmentVariableIntValue("VORLEX_BENCH_KB") : 200;
    const QString text = answer(kb * 1024);
    std::printf("answer of %lld characters\n", static_cast<long long>(text.size()));
    // What the answer shows when finalized without a stream, untimed.
    QStringList expected;
    // Each view as a user's window holds it, its answer begun.
    const auto begin = [](ChatTranscriptView &view) {
        view.resize(900, 700);
        view.show();
        QApplication::processEvents();
        view.beginAssistantStream(QStringLiteral("Agent"));
    };
    {
        ChatTranscriptView view;
        begin(view);
        BenchAnswer::finishWhole(view, text);
        expected = BenchAnswer::shownAnswer(view);
    }
    bool wrong = false;
    // Only closed fences: the answer is cut at its size, maybe inside one.
    const QStringList fences = fencedCode(text);
    if (fences.isEmpty() || codeOf(expected).mid(0, fences.size()) != fences) {
        std::printf("WRONG: the answer finalized at once shows other code than its fences hold: %s\n",
                    qPrintable(BenchAnswer::firstDifference(codeOf(expected).mid(0, fences.size()), fences)));
        wrong = true;
    }
    // A run's last tenth at 50 KB/s is 0.4 s, which one stall of either
    // side can move by a third: the goal is judged on the medians of runs
    // taken in turn. VORLEX_BENCH_RUNS sets their number.
    const int runsSet = qEnvironmentVariableIsSet("VORLEX_BENCH_RUNS") ? qEnvironmentVariableIntValue("VORLEX_BENCH_RUNS") : 0;
    const QByteArray longRows = qgetenv("VORLEX_BENCH_LONG");
    const bool select = qEnvironmentVariableIntValue("VORLEX_BENCH_SELECT") == 1;
    const bool pieces = qEnvironmentVariableIntValue("VORLEX_BENCH_PIECES") == 1;
    std::printf("a selection held in the open end: %s\n", select ? "yes" : "no");
    for (const double rate : {2000.0, 50.0 * 1024}) {
        if (qEnvironmentVariableIsSet("VORLEX_BENCH_RATE") && qEnvironmentVariableIntValue("VORLEX_BENCH_RATE") != int(rate))
            continue;
        if (longRows.startsWith("only"))
            break;
        const int runs = runsSet > 0 ? runsSet : rate > 2000.0 ? 5 : 1;
        QList<double> mineLast;
        QList<double> peerLast;
        QList<double> piecesLast;
        QList<double> unseenLast;
        QList<double> mineTrend;
        QList<double> peerTrend;
        double longestGap = 0;
        double mostAfter = 0;
        for (int n = 0; n < runs; ++n) {
            Result mine;
            {
                ChatTranscriptView view;
                begin(view);
                mine = run(
                    text, rate,
                    [&](const QString &chunk) {
                        view.appendAssistantDelta(chunk);
                        holdSelection(view, select);
                    },
                    [&] { view.finalizeAssistantStream(text); });
                if (const QStringList shown = BenchAnswer::shownAnswer(view); shown != expected) {
                    std::printf("WRONG: transcript at %.0f ch/s shows other text than the answer finalized at once: %s\n",
                                rate, qPrintable(BenchAnswer::firstDifference(shown, expected)));
                    wrong = true;
                }
            }
            print("transcript", rate, mine);
            const Result peer = runPeer(text, rate, wrong);
            print("QTextEdit", rate, peer);
            if (pieces) {
                const Result bare = runPieces(text, rate, true);
                print("pieces", rate, bare);
                const Result unseen = runPieces(text, rate, false);
                print("unseen", rate, unseen);
                std::printf("run %d: the pieces' widgets with plain text, to the QTextEdit at the end %.2fx, below the view %.2fx\n", n + 1,
                            peer.lastCpuPerSec > 0 ? bare.lastCpuPerSec / peer.lastCpuPerSec : 0.0,
                            peer.lastCpuPerSec > 0 ? unseen.lastCpuPerSec / peer.lastCpuPerSec : 0.0);
                piecesLast.append(bare.lastCpuPerSec);
                unseenLast.append(unseen.lastCpuPerSec);
            }
            std::printf("run %d: ratio at the end (cpu/s) %.2fx\n", n + 1,
                        peer.lastCpuPerSec > 0 ? mine.lastCpuPerSec / peer.lastCpuPerSec : 0.0);
            mineLast.append(mine.lastCpuPerSec);
            peerLast.append(peer.lastCpuPerSec);
            mineTrend.append(trend(mine.tenthCpuPerSec));
            peerTrend.append(trend(peer.tenthCpuPerSec));
            longestGap = qMax(longestGap, mine.longestGapMs);
            mostAfter = qMax(mostAfter, mine.afterCpuMs);
        }
        const double mineMedian = median(mineLast);
        const double peerMedian = median(peerLast);
        std::printf("%.0f ch/s over %d runs: transcript's last tenth %.1f%%, QTextEdit's %.1f%% (medians); "
                    "transcript's longest gap %.1f ms, most cpu after the end %.1f ms\n",
                    rate, runs, mineMedian / 10.0, peerMedian / 10.0, longestGap, mostAfter);
        std::printf("ratio at the end (cpu/s, medians): %.2fx (goal <= 1.5x)\n", peerMedian > 0 ? mineMedian / peerMedian : 0.0);
        std::printf("cpu/s of the last three tenths over the second to fourth (medians): transcript %.2fx, QTextEdit %.2fx\n",
                    median(mineTrend), median(peerTrend));
        if (pieces)
            std::printf("the pieces' widgets with plain text, to the QTextEdit at the end (medians): %.2fx, below the view %.2fx\n",
                        peerMedian > 0 ? median(piecesLast) / peerMedian : 0.0, peerMedian > 0 ? median(unseenLast) / peerMedian : 0.0);
        std::printf("\n");
    }
    // One open block that only grows: a paint costs what came since the last.
    const double longRate = 50.0 * 1024;
    const bool longAtRate = !qEnvironmentVariableIsSet("VORLEX_BENCH_RATE")
                            || qEnvironmentVariableIntValue("VORLEX_BENCH_RATE") == int(longRate);
    QString code = QStringLiteral("```cpp src/long.cpp\n");
    for (int i = 0; i < 6000; ++i)
        code += QStringLiteral("    int value%1 = compute(%1, other); // step %1\n").arg(i);
    code += QStringLiteral("```\n");
    QString table = QStringLiteral("| file | lines | note |\n|---|---|---|\n");
    for (int i = 0; i < 3000; ++i)
        table += QStringLiteral("| src/file%1.cpp | %1 | `fine` |\n").arg(i);
    QString bullets;
    QString numbered;
    QString fromSeven;
    QString quote;
    QString goingOn;
    for (int i = 0; i < 3000; ++i) {
        goingOn += QStringLiteral("- keep the lock in src/file%1.cpp\n  while `entry` is written\n").arg(i);
        bullets += QStringLiteral("- keep the lock in src/file%1.cpp while `entry` is written\n").arg(i);
        numbered += QStringLiteral("%1. keep the lock in src/file%1.cpp while `entry` is written\n").arg(i + 1);
        fromSeven += QStringLiteral("%1. keep the lock in src/file%1.cpp while `entry` is written\n").arg(i + 7);
        quote += QStringLiteral("> keep the lock in src/file%1.cpp while `entry` is written\n").arg(i);
    }
    for (const auto &[name, whole] : {std::pair{"code block", code}, std::pair{"table", table}, std::pair{"bullets", bullets},
                                      std::pair{"numbered", numbered}, std::pair{"from 7", fromSeven},
                                      std::pair{"quote", quote},
                                      // Each item going on on a line of its own, at its content.
                                      std::pair{"items going on", goingOn},
                                      // A quote under a quote: the second is cut as the first.
                                      std::pair{"two quotes", QString(quote + QLatin1Char('\n') + quote)},
                                      // A quote after a paragraph of its segment.
                                      std::pair{"prose then quote",
                                                QString(QStringLiteral("Some words before the quote, in a paragraph.\n\n") + quote)}}) {
        if (longRows == "0" || !longAtRate)
            break;
        // A row's name after "only:" runs that row alone.
        if (longRows.startsWith("only:") && longRows.mid(5) != QByteArray(name))
            continue;
        QStringList shownWhole;
        {
            ChatTranscriptView view;
            begin(view);
            BenchAnswer::finishWhole(view, whole);
            shownWhole = BenchAnswer::shownAnswer(view);
        }
        const int runs = runsSet > 0 ? runsSet : 1;
        QList<double> mineLast, peerLast, mineGrowth, mineTrend, peerTrend;
        for (int n = 0; n < runs; ++n) {
            Result mine;
            {
                ChatTranscriptView view;
                begin(view);
                int paints = 0;
                const auto *due = view.findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
                if (due)
                    QObject::connect(due, &QTimer::timeout, &view, [&paints] { ++paints; });
                // The table: a user's click into it while it streams, at half
                // of its text, into the rows shown first.
                const bool clickMidway = QByteArray(name) == "table";
                qsizetype fed = 0;
                double midClickMs = -1;
                qsizetype clickedAt = 0;
                const auto feed = [&](const QString &chunk) {
                    view.appendAssistantDelta(chunk);
                    holdSelection(view, select);
                    fed += chunk.size();
                    if (!clickMidway || midClickMs >= 0 || fed < whole.size() / 2)
                        return;
                    QTextBrowser *longest = longestBody(view);
                    if (!longest)
                        return;
                    const QPointF at(30, 40);
                    QElapsedTimer clock;
                    clock.start();
                    click(longest, at);
                    midClickMs = clock.nsecsElapsed() / 1e6;
                    clickedAt = fed;
                };
                mine = run(
                    whole, longRate, feed, [&] { view.finalizeAssistantStream(whole); }, due ? &paints : nullptr, due);
                if (midClickMs >= 0)
                    std::printf("transcript   %-10s a click into it while it streams (at %lld characters) %7.2f ms\n", name,
                                static_cast<long long>(clickedAt), midClickMs);
                if (const QStringList shown = BenchAnswer::shownAnswer(view); shown != shownWhole) {
                    std::printf("WRONG: transcript's %s shows other text than the answer finalized at once: %s\n", name,
                                qPrintable(BenchAnswer::firstDifference(shown, shownWhole)));
                    wrong = true;
                }
                // A user's first click into the finished answer, and a second.
                QTextBrowser *longest = longestBody(view);
                if (longest) {
                    QTextCursor late(longest->document());
                    late.setPosition(longest->document()->characterCount() * 9 / 10);
                    const QPointF at = longest->cursorRect(late).center();
                    double clickMs[2] = {};
                    for (double &ms : clickMs) {
                        QElapsedTimer clock;
                        clock.start();
                        click(longest, at);
                        QApplication::processEvents();
                        ms = clock.nsecsElapsed() / 1e6;
                    }
                    std::printf("transcript   %-10s first click into the finished answer %7.2f ms, a second %7.2f ms\n",
                                name, clickMs[0], clickMs[1]);
                    // Shift+click a line further on: within a table's run, it joins none.
                    {
                        const QPointF further = at + QPointF(0, longest->fontMetrics().height());
                        QElapsedTimer clock;
                        clock.start();
                        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                            QMouseEvent click(type, further, longest->viewport()->mapToGlobal(further), Qt::LeftButton,
                                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::ShiftModifier);
                            QApplication::sendEvent(longest->viewport(), &click);
                        }
                        QApplication::processEvents();
                        std::printf("transcript   %-10s Shift+click a line further on %7.2f ms\n", name, clock.nsecsElapsed() / 1e6);
                    }
                    // A right press there and its context menu, opened and closed.
                    QElapsedTimer clock;
                    clock.start();
                    QMouseEvent right(QEvent::MouseButtonPress, at, longest->viewport()->mapToGlobal(at), Qt::RightButton,
                                      Qt::RightButton, {});
                    QApplication::sendEvent(longest->viewport(), &right);
                    QContextMenuEvent menu(QContextMenuEvent::Mouse, at.toPoint(), longest->viewport()->mapToGlobal(at.toPoint()));
                    QApplication::sendEvent(longest->viewport(), &menu);
                    QApplication::processEvents();
                    if (QWidget *popup = QApplication::activePopupWidget())
                        popup->close();
                    QApplication::processEvents();
                    std::printf("transcript   %-10s a right press there and its menu %7.2f ms\n", name, clock.nsecsElapsed() / 1e6);
                    // A double click there: within one run of a table in runs, it joins none.
                    clock.start();
                    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                                    QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
                        QMouseEvent click(type, at, longest->viewport()->mapToGlobal(at), Qt::LeftButton,
                                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, {});
                        QApplication::sendEvent(longest->viewport(), &click);
                    }
                    QApplication::processEvents();
                    std::printf("transcript   %-10s a double click there then %7.2f ms\n", name, clock.nsecsElapsed() / 1e6);
                    // And the third click.
                    clock.start();
                    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                        QMouseEvent third(type, at, longest->viewport()->mapToGlobal(at), Qt::LeftButton,
                                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, {});
                        QApplication::sendEvent(longest->viewport(), &third);
                    }
                    QApplication::processEvents();
                    std::printf("transcript   %-10s the third click %7.2f ms\n", name, clock.nsecsElapsed() / 1e6);
                }
            }
            const Result peer = runPeer(whole, longRate, wrong, true);
            for (const auto &[who, r] : {std::pair{"transcript", mine}, std::pair{"QTextEdit", peer}}) {
                std::printf("%-12s %-10s %7.0f ch/s  per paint first %7.2f ms  last %7.2f ms  last/first %6.2fx  "
                            "cpu/s first %5.1f%%  last %5.1f%%  longest gap %7.1f ms  end %7.2f ms\n",
                            who, name, longRate, r.firstPaintMs, r.lastPaintMs,
                            r.firstPaintMs > 0 ? r.lastPaintMs / r.firstPaintMs : 0.0, r.firstCpuPerSec / 10.0,
                            r.lastCpuPerSec / 10.0, r.longestGapMs, r.finalMs);
                std::printf("%-12s %-10s per paint by tenth (ms): %s  trend %.2fx\n", who, name,
                            qPrintable(series(r.tenthPaintMs, 1.0)), trend(r.tenthPaintMs));
                std::printf("%-12s %-10s paints by tenth: %s; cpu/s by tenth (%%): %s\n", who, name,
                            qPrintable(series(r.tenthPaints, 1.0)), qPrintable(series(r.tenthCpuPerSec, 0.1)));
            }
            std::fflush(stdout);
            mineLast.append(mine.lastCpuPerSec);
            peerLast.append(peer.lastCpuPerSec);
            mineGrowth.append(mine.firstPaintMs > 0 ? mine.lastPaintMs / mine.firstPaintMs : 0.0);
            mineTrend.append(trend(mine.tenthPaintMs));
            peerTrend.append(trend(peer.tenthPaintMs));
        }
        const double mineMedian = median(mineLast);
        const double peerMedian = median(peerLast);
        std::printf("%s of %lld characters at %.0f ch/s over %d runs: transcript's paint in the last tenth costs %.2fx "
                    "its paint in the first (median)\n",
                    name, static_cast<long long>(whole.size()), longRate, runs, median(mineGrowth));
        std::printf("%s: a paint in the last three tenths over one in the second to fourth (medians): transcript %.2fx, "
                    "QTextEdit %.2fx\n",
                    name, median(mineTrend), median(peerTrend));
        std::printf("ratio at the end (cpu/s, medians): %.2fx (goal <= 1.5x)\n\n", peerMedian > 0 ? mineMedian / peerMedian : 0.0);
    }
    if (wrong)
        std::printf("FAILED: a wrong answer above\n");
    return wrong ? 1 : 0;
}
