// Context packing on a 10,000-message history (estimate, pack with and
// without a summary, history rows to model messages) and extraction of tool
// calls written as text from a 1 MB answer, beside a plain regular-expression
// scan of the same answer as the floor.
#include "core/agent/agentengine.h"
#include "core/agent/texttoolcalls.h"
#include "core/chat/chathistory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <cstdio>
#include <functional>

namespace {

// Three steps add four messages: two plain turns, then a call with its result, so 10,000 messages
// take 7,500 steps. The size is tested only between steps, which keeps a call and its result
// together: a count of 3 would give 4 messages.
QList<ModelMessage> makeHistory(int count)
{
    QList<ModelMessage> history;
    history.reserve(count);
    for (int i = 0; history.size() < count; ++i) {
        if (i % 3 == 2) {
            ModelMessage call;
            call.role = QStringLiteral("assistant");
            call.toolCalls.append(ModelToolCall{QStringLiteral("c%1").arg(i), QStringLiteral("Read"),
                                                {{QStringLiteral("path"), QStringLiteral("src/file%1.cpp").arg(i)}}});
            history.append(call);
            ModelMessage result;
            result.role = QStringLiteral("tool");
            // The result names the call it answers; the id is unique because it is built from the
            // step number.
            result.toolCallId = call.toolCalls.first().id;
            // Results are about six times as long as a plain turn, so tool output makes up most of
            // the history's text.
            result.content = QString(2400, QLatin1Char('r'));
            history.append(result);
        } else {
            ModelMessage m;
            // The role follows the parity of the step and not of the message. Steps 0, 1, 3 and 4
            // give user, assistant, assistant, user, with calls at steps 2 and 5.
            m.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            m.content = QStringLiteral("turn %1 ").arg(i) + QString(400, QLatin1Char('w'));
            history.append(m);
        }
    }
    return history;
}

// Builds one stored row for each message, in the same order. A tool row holds its text twice, as
// content and inside the payload, and the payload is where the id of the answered call is kept.
QList<ChatHistoryMessage> makeRows(const QList<ModelMessage> &history)
{
    QList<ChatHistoryMessage> rows;
    for (const ModelMessage &m : history) {
        ChatHistoryMessage row;
        row.role = m.role;
        row.content = m.content;
        if (m.role == QLatin1String("tool"))
            row.extra.insert(QStringLiteral("payload"),
                             QJsonObject{{QStringLiteral("tool_call_id"), m.toolCallId},
                                         {QStringLiteral("tool"), QStringLiteral("Read")},
                                         {QStringLiteral("ok"), true},
                                         {QStringLiteral("data"), QJsonObject{{QStringLiteral("content"), m.content}}}});
        rows.append(row);
    }
    return rows;
}

// Builds plain prose with one written call after every 200 lines. The size is counted in
// characters, which equals bytes here because the text is all ASCII. The extra 4096 reserved
// leaves room for the last lines, which may run past the limit.
QString makeAnswer(int bytes)
{
    QString text;
    text.reserve(bytes + 4096);
    int n = 0;
    while (text.size() < bytes) {
        text += QStringLiteral("Some prose about the change, line %1, with `code` and <b>tags</b>.\n").arg(n);
        // The counter rises before the test, so the first call follows the 200th line, numbered
        // 199, and asks for src/f200.cpp.
        if (++n % 200 == 0)
            text += QStringLiteral("<invoke name=\"Read\"><parameter name=\"path\">src/f%1.cpp</parameter></invoke>\n").arg(n);
    }
    return text;
}

// Gives the mean over all rounds, not the best: 20 rounds in 100 ms give 5. The rounds must be
// above zero, since the total is divided by them.
double millis(const std::function<void()> &run, int rounds)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rounds; ++i)
        run();
    return double(timer.nsecsElapsed()) / 1e6 / rounds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QList<ModelMessage> history = makeHistory(10000);
    const QList<ChatHistoryMessage> rows = makeRows(history);
    // Each timed run adds something from its result here, and the exit code reads the sum, so the
    // compiler cannot drop the work as unused.
    qint64 sink = 0;

    const double estimate = millis([&] { sink += AgentEngine::estimateTokens(history); }, 20);
    // The limits are the same as in the run with a summary below, so the two times differ only by
    // what the summary changes.
    const double packPlain = millis([&] { sink += AgentEngine::packHistoryForModel(history, {}, 200000, 8, 2000).size(); }, 5);
    const double packSummary = millis(
        [&] { sink += AgentEngine::packHistoryForModel(history, QStringLiteral("recap"), 200000, 8, 2000).size(); }, 5);
    const double shrinkDrop = millis(
        [&] {
            // Every round starts from the full history; shrinking one shared list would leave
            // later rounds little to do. QList shares its data until the first write, so any real
            // copying falls within the timed part.
            QList<ModelMessage> copy = history;
            AgentEngine::shrinkMessagesToTokenBudget(copy, 100000, true);
            sink += copy.size();
        },
        5);
    const double rowsToMessages = millis([&] { sink += AgentEngine::historyToModelMessages(rows, {}).size(); }, 5);

    std::printf("history: %lld messages, %lld estimated tokens\n", qlonglong(history.size()),
                qlonglong(AgentEngine::estimateTokens(history)));
    std::printf("estimateTokens:                 %8.2f ms\n", estimate);
    std::printf("pack without summary (cut only): %8.2f ms\n", packPlain);
    std::printf("pack with summary:               %8.2f ms\n", packSummary);
    std::printf("shrink dropping oldest to 100k:  %8.2f ms\n", shrinkDrop);
    std::printf("stored rows to model messages:   %8.2f ms\n", rowsToMessages);

    const QString answer = makeAnswer(1 << 20);
    // Matches only the opening tag and captures the name. It does not look for parameters or the
    // closing tag, which makes it a lower bound for the work of a real extraction.
    const QRegularExpression floorPattern(QStringLiteral("<invoke\\s+name\\s*=\\s*\"([^\"]+)\""),
                                          QRegularExpression::CaseInsensitiveOption);
    const double floor = millis(
        [&] {
            // Walking the iterator is what searches the rest of the answer; globalMatch alone
            // would not scan it to the end.
            auto it = floorPattern.globalMatch(answer);
            while (it.hasNext())
                sink += it.next().capturedLength(1);
        },
        10);
    // Overwritten in each round, so it ends as the count of the last round and not as a sum over
    // ten.
    int calls = 0;
    const double extract = millis(
        [&] {
            const TextToolCalls::Extracted ex = TextToolCalls::extract(answer);
            calls = int(ex.calls.size());
            sink += ex.text.size();
        },
        10);
    std::printf("answer: %lld chars, %d calls written as text\n", qlonglong(answer.size()), calls);
    std::printf("regex scan floor:                %8.2f ms\n", floor);
    std::printf("TextToolCalls::extract:          %8.2f ms (x%.1f of the floor)\n", extract, extract / floor);
    // Every call the answer holds taken out, counted outside the timed runs.
    int written = 0;
    // The loop header steps through the matches and the body only counts them.
    for (auto it = floorPattern.globalMatch(answer); it.hasNext(); it.next())
        ++written;
    // Zero is a failure of its own: without that test, an answer holding no calls would pass as 0
    // equal to 0.
    if (written == 0 || calls != written) {
        std::printf("FAILED: %d of the %d calls written as text extracted\n", calls, written);
        return 1;
    }
    return sink == -1 ? 1 : 0;
}
