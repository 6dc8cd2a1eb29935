// The conversation store of a heavy workspace (250 conversations of 800
// messages): serialising it for a background write (takePersistBlob) and
// reading it back on a worker (loadWorkspaceInto), beside `jq -c .` reading
// and rewriting the same file.
//
//   bench_conversations [conversations=250] [messages=800] [rounds=5]

#include "bench/benchtiming.h"
#include "core/chat/conversationstore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {

using BenchTiming::bestMs;

// Odd messages come from the agent and carry a model, even ones from the user and carry a task id.
// Message 40 of conversation 2 is a user's, mentions module_3 (40 % 37) and has the id task-2-40.
ChatHistoryMessage message(int conversation, int index)
{
    ChatHistoryMessage m;
    m.role = index % 2 ? QStringLiteral("agent") : QStringLiteral("user");
    // The text is repeated after its numbers are filled in, so both halves are alike. Its quotes
    // and line breaks have to be escaped in JSON, which gives the writer and the parsers that work
    // too.
    m.content = QStringLiteral("Message %1 of conversation %2: please look at src/module_%3.cpp and explain why the "
                               "loop in process() keeps \"state\" between calls.\n")
                    .arg(index)
                    .arg(conversation)
                    .arg(index % 37)
                    .repeated(2);
    m.ts = QStringLiteral("2026-01-02T03:04:05.678Z");
    m.model = index % 2 ? QStringLiteral("model-large") : QString();
    m.taskId = index % 2 ? QString() : QStringLiteral("task-%1-%2").arg(conversation).arg(index);
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data;
    // Set before the store exists, so that the data directory Qt reports lies in the temporary
    // one, which is removed when main returns.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The arguments go by position, so setting the rounds means giving the two counts as well.
    const int conversations = args.size() > 1 ? args.at(1).toInt() : 250;
    const int messages = args.size() > 2 ? args.at(2).toInt() : 800;
    const int rounds = args.size() > 3 ? args.at(3).toInt() : 5;
    const QString uri = QStringLiteral("local:///bench/project");

    ConversationStore store;
    store.switchWorkspace(uri);
    for (int c = 0; c < conversations; ++c) {
        const QString id = store.createConversation(QStringLiteral("Conversation %1").arg(c));
        for (int i = 0; i < messages; ++i)
            store.append(id, message(c, i));
    }

    // Kept outside the timed run because the write measurement below needs the blob of the last
    // round.
    ConversationStore::PersistBlob blob;
    const double takeMs = bestMs(rounds, [&] {
        // Marked as changed in each round, so that no round depends on the state the previous take
        // left behind.
        store.markDirty();
        blob = store.takePersistBlob();
        return !blob.json.isEmpty();
    });
    // Each round writes the same blob. This has to come before the load and jq runs, which read
    // the file it leaves.
    const double writeMs = bestMs(rounds, [&] { return ConversationStore::writePersistBlob(blob); });
    const QString path = store.filePath();
    const double loadMs = bestMs(rounds, [&] {
        // A fresh store in each round means that nothing loaded earlier can shorten the work. The
        // load counts only if the number of conversations and the length of the first one match
        // what was written.
        ConversationStore loaded;
        return ConversationStore::loadWorkspaceInto(&loaded, uri)
            && loaded.conversations().size() == conversations
            && loaded.messageCount(loaded.conversations().first().id) == messages;
    });

    // jq is optional: when it is not on the path, its time stays at -1 and the table says so.
    const QString jq = QStandardPaths::findExecutable(QStringLiteral("jq"));
    double jqMs = -1;
    if (!jq.isEmpty()) {
        jqMs = bestMs(rounds, [&] {
            QProcess process;
            // Output goes to the null device, so jq never waits for a reader and the time holds no
            // pipe traffic. The wait has no time limit, since a large file may take long.
            process.setStandardOutputFile(QProcess::nullDevice());
            process.start(jq, {QStringLiteral("-c"), QStringLiteral("."), path});
            return process.waitForFinished(-1) && process.exitCode() == 0;
        });
    }

    std::printf("conversations.json: %d conversations x %d messages, %.1f MB\n", conversations, messages,
                QFileInfo(path).size() / 1e6);
    std::printf("%-38s %10.1f ms\n", "takePersistBlob (capture + JSON)", takeMs);
    std::printf("%-38s %10.1f ms\n", "writePersistBlob (save file commit)", writeMs);
    std::printf("%-38s %10.1f ms\n", "loadWorkspaceInto (read + parse)", loadMs);
    if (jqMs >= 0)
        std::printf("%-38s %10.1f ms\n", "jq -c . (parse + compact print)", jqMs);
    else
        std::printf("%-38s %10s\n", "jq -c .", "not found");
    // Only the store's own measurements decide the exit code; jq is there for comparison.
    return takeMs < 0 || writeMs < 0 || loadMs < 0 ? 1 : 0;
}
