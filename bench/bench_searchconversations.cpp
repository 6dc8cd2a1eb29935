// SearchConversations over a workspace's conversations (1,000 by default, 40
// messages each), called from a worker thread as the agent's tool pool calls
// it (the list is copied on the session service's thread, then scanned),
// beside `rg -i -l -F` over the same transcripts written one file each.
// Three queries: a rare word (in 1% of the conversations), a two-word query
// and an absent word, each of which makes the tool read every conversation.
//
//   bench_searchconversations [conversations=1000] [messages=40] [rounds=5]

#include "bench/benchtiming.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "core/tools/rivode/rivodehistorytools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

namespace {

using BenchTiming::bestPairMs;

ChatHistoryMessage message(int conversation, int index)
{
    ChatHistoryMessage m;
    m.role = index % 2 ? QStringLiteral("agent") : QStringLiteral("user");
    m.content = QStringLiteral("Message %1 of conversation %2: please look at src/module_%3.cpp and explain why the "
                               "loop in process() keeps \"state\" between calls. ")
                    .arg(index)
                    .arg(conversation)
                    .arg(index % 37)
                    .repeated(3);
    if (conversation % 100 == 7 && index == 5)
        m.content += QStringLiteral(" The Quasar-Lattice regression again.");
    return m;
}

int toolHits(SearchConversationsTool &tool, const QString &query)
{
    ToolExecutionContext ctx;
    const QJsonObject args{{QStringLiteral("query"), query}, {QStringLiteral("limit"), 100}};
    QFuture<ToolResult> future = QtConcurrent::run([&tool, args, ctx] { return tool.execute(args, ctx); });
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const ToolResult result = future.result();
    return result.ok ? int(result.data.value(QStringLiteral("hits")).toArray().size()) : -1;
}

// rg's exit code 1 means "no match", which is a right answer here.
int rgHits(const QString &folder, const QStringList &words)
{
    // rg takes one pattern per run; an AND of words is a pipeline of -l runs.
    QStringList files;
    for (int i = 0; i < words.size(); ++i) {
        QProcess rg;
        QStringList args{QStringLiteral("-i"), QStringLiteral("-l"), QStringLiteral("-F"), words.at(i)};
        if (i == 0)
            args << folder;
        else
            args << files;
        if (i > 0 && files.isEmpty())
            return 0;
        rg.start(QStringLiteral("rg"), args);
        if (!rg.waitForFinished(60000) || rg.exitCode() > 1)
            return -1;
        files = QString::fromUtf8(rg.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return int(files.size());
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", (data.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (data.path() + QStringLiteral("/config")).toUtf8());
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int conversations = args.size() > 1 ? args.at(1).toInt() : 1000;
    const int messages = args.size() > 2 ? args.at(2).toInt() : 40;
    const int rounds = args.size() > 3 ? args.at(3).toInt() : 5;

    AgentSessionService sessions(nullptr, nullptr);
    const QString transcripts = data.path() + QStringLiteral("/transcripts");
    QDir().mkpath(transcripts);
    qint64 bytes = 0;
    for (int c = 0; c < conversations; ++c) {
        const QString id = sessions.create(QStringLiteral("Conversation %1").arg(c));
        ConversationRecord *record = sessions.store().mutableConversation(id);
        for (int i = 0; i < messages; ++i)
            record->messages.append(message(c, i));
        // Archived ones are searched like any other, and the store keeps them past its cap.
        record->archived = true;
        QFile file(transcripts + QLatin1Char('/') + id + QStringLiteral(".txt"));
        const QByteArray text = (record->title + QLatin1Char('\n') + record->previewLine() + QLatin1Char('\n')
                                 + ConversationStore::transcriptText(*record))
                                    .toUtf8();
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
        bytes += text.size();
    }
    const int kept = int(sessions.sessions().size());
    std::printf("conversations: %d (kept %d), transcripts %.1f MiB, rounds %d\n", conversations, kept,
                bytes / 1048576.0, rounds);
    if (kept != conversations)
        return 1;

    SearchConversationsTool tool(&sessions);
    struct Query {
        const char *label;
        QString text;
        QStringList words;
    };
    const QList<Query> queries{
        {"rare word", QStringLiteral("quasar-lattice"), {QStringLiteral("quasar-lattice")}},
        {"two words", QStringLiteral("QUASAR regression"), {QStringLiteral("quasar"), QStringLiteral("regression")}},
        {"absent word", QStringLiteral("zyxwvut"), {QStringLiteral("zyxwvut")}},
    };
    bool wrong = false;
    for (const Query &query : queries) {
        int toolCount = -2;
        int rgCount = -2;
        const BenchTiming::PairMs ms = bestPairMs(
            rounds, [&] { return (toolCount = toolHits(tool, query.text)) >= 0; },
            [&] { return (rgCount = rgHits(transcripts, query.words)) >= 0; });
        const bool agree = toolCount == rgCount;
        std::printf("%-12s SearchConversations %8.2f ms (%d hits)   rg -i -l %8.2f ms (%d files)   ratio %.2f%s\n",
                    query.label, ms.first, toolCount, ms.second, rgCount,
                    ms.first > 0 && ms.second > 0 ? ms.first / ms.second : -1.0, agree ? "" : "   COUNTS DIFFER");
        wrong = wrong || !agree || ms.first < 0 || ms.second < 0;
    }
    if (wrong) {
        std::printf("FAILED: a run failed or the counts differ from rg's\n");
        return 1;
    }
    return 0;
}
