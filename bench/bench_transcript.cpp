// A restored conversation of 5,000 rows as the agent leaves them (user
// messages, shell rows with their output, edits with their change card,
// answers with a code card, file reads) built by the real transcript widgets
// with the application's theme applied, beside a QListView over a
// QStringListModel and a QTextBrowser holding the same texts: the time to
// build and settle, a scroll from top to bottom in viewport steps (the
// longest single event-loop turn of any step, the time the window could not
// answer) and the resident memory the view added. Each view is measured in a
// child process of its own so their memory does not mix, five times in turn
// with the others, and the medians are compared.
// Goals: the longest scroll step within 1.5x of the QListView's, memory
// within 2x of the QTextBrowser's. Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "bench/benchhome.h"
#include "core/settings/appsettings.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QProcess>
#include <QScrollBar>
#include <QJsonObject>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <functional>
#include <memory>

namespace {

constexpr int kRows = 5000;
constexpr int kRuns = 5;

enum Kind { UserRow, ShellRow, EditRow, AnswerRow, ReadRow, Kinds };

struct Row {
    Kind kind = UserRow;
    QString text;
    QString path;
    QString before;
    QString after;
};

Row makeRow(Kind kind, const QString &text, const QString &path = {}, const QString &before = {},
            const QString &after = {})
{
    return Row{kind, text, path, before, after};
}

QList<Row> conversation()
{
    QList<Row> rows;
    rows.reserve(kRows);
    for (int i = 0; rows.size() < kRows; ++i) {
        const QString path = QStringLiteral("src/module%1.cpp").arg(i);
        rows.append(makeRow(UserRow, QStringLiteral("Please look at %1 and explain why the test %2 fails.").arg(path).arg(i)));
        QString output;
        for (int line = 0; line < 6; ++line)
            output += QStringLiteral("tests/module%1_test.cpp:%2: check %3 passed\n").arg(i).arg(10 + line).arg(line);
        rows.append(makeRow(ShellRow, QStringLiteral("ctest -R module%1 --output-on-failure").arg(i), QString(), QString(), output));
        rows.append(makeRow(EditRow, QString(), path,
                     QStringLiteral("int sum(const std::vector<int> &v, int n)\n{\n    int s = 0;\n    for (int i = 0; i <= "
                                    "n; ++i)\n        s += v[i];\n    return s;\n}\n"),
                     QStringLiteral("int sum(const std::vector<int> &v, int n)\n{\n    int s = 0;\n    for (int i = 0; i < "
                                    "n; ++i)\n        s += v[i];\n    return s;\n}\n")));
        rows.append(makeRow(AnswerRow, QStringLiteral("The **cause** is in `%1:%2`: the loop stops one late.\n\n"
                                               "```cpp %1\nfor (int i = 0; i < n; ++i)\n    sum += v[i];\n```\n"
                                               "- fix the bound\n- add a test for *n = 0*")
                                    .arg(path)
                                    .arg(10 + i % 90)));
        rows.append(makeRow(ReadRow, QString(), QStringLiteral("tests/module%1_test.cpp").arg(i)));
    }
    rows.resize(kRows);
    return rows;
}

// The text a plain view shows for a row: what a user would read in it.
QString plainText(const Row &row)
{
    switch (row.kind) {
    case ShellRow:
        return QStringLiteral("$ ") + row.text + QLatin1Char('\n') + row.after;
    case EditRow:
        return row.path + QLatin1Char('\n') + row.before + row.after;
    case ReadRow:
        return QStringLiteral("Read ") + row.path;
    default:
        return row.text;
    }
}

void appendRow(ChatTranscriptView *view, const Row &row, int index)
{
    const QString call = QStringLiteral("call%1").arg(index);
    switch (row.kind) {
    case UserRow:
        view->appendUserMessage(row.text, QString());
        break;
    case AnswerRow:
        view->appendBubble(QStringLiteral("agent"), QString(), row.text);
        break;
    case ShellRow:
        // As a restored conversation holds it: the output in the result.
        view->appendToolCard(QStringLiteral("Shell"),
                             QJsonObject{{QStringLiteral("tool_call_id"), call},
                                         {QStringLiteral("ok"), true},
                                         {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("command"), row.text}}},
                                         {QStringLiteral("data"), QJsonObject{{QStringLiteral("stdout"), row.after},
                                                                              {QStringLiteral("exit_code"), 0}}}},
                             true);
        break;
    case EditRow:
        view->appendToolCard(QStringLiteral("StrReplace"),
                             QJsonObject{{QStringLiteral("tool_call_id"), call},
                                         {QStringLiteral("ok"), true},
                                         {QStringLiteral("arguments"),
                                          QJsonObject{{QStringLiteral("path"), row.path},
                                                      {QStringLiteral("old_string"), row.before},
                                                      {QStringLiteral("new_string"), row.after}}}},
                             true);
        break;
    case ReadRow:
        view->appendToolCard(QStringLiteral("Read"),
                             QJsonObject{{QStringLiteral("tool_call_id"), call},
                                         {QStringLiteral("ok"), true},
                                         {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("path"), row.path}}}},
                             true);
        break;
    case Kinds:
        break;
    }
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

// A turn of 1,000 Reads in a row, as the engine reports them (planned, then
// finished), shown while they arrive; beside a QListView given the same
// lines one by one. Prints both times in ms.
int runReads()
{
    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    constexpr int kReads = 1000;
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(800, 700);
    view.show();
    turn();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kReads; ++i) {
        const QJsonObject call{{QStringLiteral("tool_call_id"), QStringLiteral("read%1").arg(i)},
                               {QStringLiteral("arguments"),
                                QJsonObject{{QStringLiteral("path"), QStringLiteral("src/file%1.cpp").arg(i)}}}};
        view.appendToolCard(QStringLiteral("Read"), call, false);
        QJsonObject done = call;
        done.insert(QStringLiteral("ok"), true);
        view.appendToolCard(QStringLiteral("Read"), done, true);
    }
    turn();
    const double ours = timer.nsecsElapsed() / 1e6;
    QListView list;
    QStringListModel model;
    list.setModel(&model);
    list.resize(800, 700);
    list.show();
    turn();
    timer.restart();
    for (int i = 0; i < kReads; ++i) {
        const int at = model.rowCount();
        model.insertRows(at, 1);
        model.setData(model.index(at), QStringLiteral("Read src/file%1.cpp").arg(i));
        list.scrollToBottom();
    }
    turn();
    const double plain = timer.nsecsElapsed() / 1e6;
    if (model.rowCount() != kReads) {
        std::fprintf(stderr, "WRONG: the list view holds %d of %d reads\n", model.rowCount(), kReads);
        return 2;
    }
    std::printf("%d reads in a row: transcript %.1f ms, listview %.1f ms, %.2fx\n", kReads, ours, plain,
                ours / std::max(0.1, plain));
    return 0;
}

int runOne(const QString &which)
{
    if (which == QLatin1String("reads"))
        return runReads();
    // Every view in the application's theme, as the window shows it.
    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    const QList<Row> rows = conversation();
    Result r;
    // What each view holds, read after its timing.
    QString wrong;
    QStringList userTexts;
    int answers = 0;
    for (const Row &row : rows) {
        if (row.kind == UserRow)
            userTexts << row.text;
        answers += row.kind == AnswerRow ? 1 : 0;
    }
    if (which == QLatin1String("transcript")) {
        auto view = std::make_unique<ChatTranscriptView>();
        view->setMotionEnabled(false);
        r = measure(view.get(), [&] {
            for (int i = 0; i < rows.size(); ++i)
                appendRow(view.get(), rows.at(i), i);
        });
        QStringList shownUsers;
        int shownAnswers = 0;
        for (int i = 0; i < view->itemCount(); ++i) {
            if (view->itemAt(i).kind == ChatTranscriptView::User)
                shownUsers << view->textAt(i);
            shownAnswers += view->itemAt(i).kind == ChatTranscriptView::Assistant ? 1 : 0;
        }
        if (shownUsers != userTexts || shownAnswers != answers)
            wrong = QStringLiteral("%1 user rows (%2 expected, %3 in order) and %4 answers (%5 expected)")
                        .arg(shownUsers.size())
                        .arg(userTexts.size())
                        .arg(shownUsers == userTexts ? QStringLiteral("all") : QStringLiteral("not all"))
                        .arg(shownAnswers)
                        .arg(answers);
    } else if (which == QLatin1String("listview")) {
        auto view = std::make_unique<QListView>();
        auto model = std::make_unique<QStringListModel>();
        view->setWordWrap(true);
        r = measure(view.get(), [&] {
            QStringList texts;
            for (const Row &row : rows)
                texts << plainText(row);
            model->setStringList(texts);
            view->setModel(model.get());
        });
        if (model->rowCount() != rows.size()
            || model->data(model->index(model->rowCount() - 1)).toString() != plainText(rows.last()))
            wrong = QStringLiteral("%1 rows of %2, or another last row").arg(model->rowCount()).arg(rows.size());
    } else {
        auto view = std::make_unique<QTextBrowser>();
        r = measure(view.get(), [&] {
            QString markdown;
            for (const Row &row : rows) {
                if (row.kind == ShellRow || row.kind == EditRow)
                    markdown += QStringLiteral("```\n") + plainText(row) + QStringLiteral("\n```\n\n");
                else
                    markdown += plainText(row) + QStringLiteral("\n\n");
            }
            view->setMarkdown(markdown);
        });
        if (!view->toPlainText().contains(userTexts.last()))
            wrong = QStringLiteral("the last user message is missing");
    }
    if (!wrong.isEmpty()) {
        std::fprintf(stderr, "WRONG: %s: %s\n", qPrintable(which), qPrintable(wrong));
        return 2;
    }
    std::printf("%.1f %.1f %ld %ld\n", r.buildMs, r.stepMs, r.memoryKb, r.liveKb);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    BenchHome::use(home.path());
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
            if (!child.waitForFinished(600000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
                std::printf("%s failed: %s\n", line.name, child.readAllStandardError().trimmed().constData());
                return 1;
            }
            const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
            if (parts.size() != 4) {
                std::printf("%s failed: it printed %lld figures, not 4\n", line.name, static_cast<long long>(parts.size()));
                return 1;
            }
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
    const Line &list = lines.at(1);
    const Line &browser = lines.at(2);
    const double stepRatio = median(ours.step) / std::max(0.1, median(list.step));
    const double memoryRatio = median(ours.memory) / std::max(1.0, median(browser.memory));
    const double liveRatio = median(ours.live) / std::max(1.0, median(browser.live));
    const double buildRatio = median(ours.build) / std::max(0.1, median(browser.build));
    std::printf("longest scroll step, transcript / listview:   %.2fx   (goal <= 1.5x)%s\n", stepRatio,
                stepRatio <= 1.5 ? "" : "   MISSED");
    std::printf("memory, transcript / textbrowser:              %.2fx   (goal <= 2x)%s\n", memoryRatio,
                memoryRatio <= 2 ? "" : "   MISSED");
    std::printf("live memory, transcript / textbrowser:         %.2fx\n", liveRatio);
    std::printf("build, transcript / textbrowser:               %.2fx\n", buildRatio);
    QProcess reads;
    reads.start(QCoreApplication::applicationFilePath(), {QStringLiteral("reads")});
    if (!reads.waitForFinished(600000) || reads.exitStatus() != QProcess::NormalExit || reads.exitCode() != 0) {
        std::printf("reads failed: %s\n", reads.readAllStandardError().trimmed().constData());
        return 1;
    }
    std::printf("%s", reads.readAllStandardOutput().constData());
    return 0;
}
