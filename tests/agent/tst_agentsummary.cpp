/*
 * Drives the agent engine with a scripted provider and checks the requests it sends, the history
 * they carry and the events it publishes. A typical test stores history rows, queues answers in
 * the order the engine will use them, starts run "T", waits for the finished signal and then reads
 * the recorded requests. The summariser draws from the same queue as the run, so its answer must
 * sit where the summary is expected. Other tests call the engine's static text, transcript and
 * signature functions without a run. Two helpers near the end complete a background child agent
 * and build the notice its parent should receive.
 */
#include "core/chat/conversationstore.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace AgentTest;

namespace {

// The token count stands in for the prompt size a real provider would report. It drives the
// summary decision whatever the real text length is: 7300 on a handful of short messages already
// counts as close to the 8000-token window.
ModelResponse readCall(const QString &path, int promptTokens = 0)
{
    return toolCall(QStringLiteral("Read"), {{QStringLiteral("path"), path}}, promptTokens);
}

// Comes first so the store outlives the engine that writes to it.
struct StoreHolder {
    ConversationStore store;
};

// The store is attached before the conversation is created, and its id is kept so that history
// rows, the run and the later store checks refer to the same conversation.
struct Fixture : StoreHolder, AgentFixture<> {
    Fixture()
        : AgentFixture(true)
    {
        engine.setConversationStore(&store);
        // One schema serves both tools. The offset is there for the loop tests, which tell reads
        // apart by it, and the contents are there for the child agent's Write call.
        const QJsonObject schema = ToolJsonSchema::objectSchema(
            {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("path"))},
             {QStringLiteral("contents"), ToolJsonSchema::stringProp(QStringLiteral("contents"))},
             {QStringLiteral("offset"), ToolJsonSchema::integerProp(QStringLiteral("offset"))}});
        registry.registerTool(std::make_unique<FakeTool>(QStringLiteral("Read"), schema, readFile));
        registry.registerTool(std::make_unique<FakeTool>(QStringLiteral("Write"), schema, writeFile));
        conversationId = store.createConversation(QStringLiteral("t"));
    }

    // Rows alternate user and assistant, starting with the user, and one counter runs through both
    // roles: q0, a1, q2, a3 and so on. A row's text therefore gives its position, which lets a
    // test see where the summary's cut fell. Ten rows end with a9; an odd count ends with a user
    // row. Call it before the run starts, so that the opening history holds the rows.
    void addHistory(int rows)
    {
        for (int i = 0; i < rows; ++i) {
            ChatHistoryMessage m;
            m.role = i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
            m.content = QStringLiteral("%1%2").arg(i % 2 == 0 ? QStringLiteral("q") : QStringLiteral("a")).arg(i);
            store.append(conversationId, m);
        }
    }

    // The conversation id links the run to the stored rows; the prompt is added after them as one
    // more user message.
    QJsonObject cloud(const QString &prompt = QStringLiteral("next")) const
    {
        return {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                {QStringLiteral("prompt"), prompt},
                {QStringLiteral("conversation_id"), conversationId}};
    }

    // Phases come back in the order the events were published, so a test can compare the whole
    // sequence, such as start, failed, start, applied.
    QStringList summaryPhases() const
    {
        QStringList out;
        for (const QJsonObject &p : payloadsOf(QStringLiteral("agent.summarization")))
            out.append(p.value(QStringLiteral("phase")).toString());
        return out;
    }

    QString conversationId;
};

// Counts messages, not occurrences: a message holding the text twice adds one. Only the content is
// searched, so tool call arguments and reasoning do not count.
int countContaining(const QList<ModelMessage> &messages, const QString &needle)
{
    int n = 0;
    for (const ModelMessage &m : messages)
        n += m.content.contains(needle) ? 1 : 0;
    return n;
}

// The summariser's request is recorded under the run's id with this suffix. The constant fits only
// runs started as "T", and finding it in the provider's run ids shows both that a summary ran and
// at which point.
const QString kSummarize = QStringLiteral("T:summarize");

} // namespace

// Slots ending in _data supply the rows for the test of the same name, which Qt Test runs once per
// row. The names must stay paired, and each QFETCH name and type must match a column.
class TestAgentSummary : public QObject {
    Q_OBJECT
private slots:
    void fixedTexts();
    void transcript_data();
    void transcript();
    void summaryNearTheLimit();
    void summaryDecision_data();
    void summaryDecision();
    void forcedSummaryAfterOverflow_data();
    void forcedSummaryAfterOverflow();
    void failedSummaryDefersTwoChecks();
    void keepShrinksAboveTheHardThreshold();
    void cancelDuringSummarisation_data();
    void cancelDuringSummarisation();
    void reminderReachesModel_data();
    void reminderReachesModel();
    void emptyAnswersRetriedThenExhausted();
    void emptyRetryAction_data();
    void emptyRetryAction();
    void loopSignature_data();
    void loopSignature();
    void loopNudge_data();
    void loopNudge();
    void backgroundAgentNotice();
    void backgroundAgentNoticeWhenTurnWouldEnd();
};

void TestAgentSummary::fixedTexts()
{
    // Lengths pin these prompts without copying them here. A change of wording that alters the
    // length fails the test and has to be confirmed by updating the number.
    QCOMPARE(AgentEngine::rivodeSummarizerSystemPrompt().size(), 343);
    const QString request = AgentEngine::rivodeSummarizerRequestPrompt();
    for (const char *section : {"1. Primary Request and Intent", "2. Key Technical Concepts", "3. Files and Code Sections",
                                "4. Errors and fixes", "5. Problem Solving", "6. All user messages", "7. Pending Tasks",
                                "8. Current Work", "9. Optional Next Step", "<example>\nSummary:", "</example>"})
        QVERIFY2(request.contains(QLatin1String(section)), section);
    QCOMPARE(AgentEngine::rivodeEmptyContinueReminder().size(), 91);
    QCOMPARE(AgentEngine::rivodeLengthContinueReminder().size(), 182);
    // The marker is "<!-- vorlex-tool-loop-nudge -->": 5 + 22 + 4 = 31 characters. In the sum
    // below it takes the place of a two-character placeholder, so the whole reminder has 793 - 2 +
    // 31 = 822 characters.
    QCOMPARE(AgentEngine::toolLoopNudgeMarker().size(), 31);
    // A 793-character template around the marker.
    QCOMPARE(AgentEngine::toolLoopNudgeReminder().size(), 793 - 2 + 31);
    QVERIFY(AgentEngine::toolLoopNudgeReminder().startsWith(
        QLatin1String("<system_reminder>\n<!-- vorlex-tool-loop-nudge -->\nYou already ran")));
}

// "keep" is how many of the latest messages stay out of the transcript, and "maxChars" is the size
// budget. A budget of 0 sets no limit, as the rows with 100000-character results show.
void TestAgentSummary::transcript_data()
{
    QTest::addColumn<QList<ModelMessage>>("messages");
    QTest::addColumn<int>("keep");
    QTest::addColumn<qint64>("maxChars");
    QTest::addColumn<QString>("expected");

    auto msg = [](const QString &role, const QString &content, const QString &id = {}) {
        ModelMessage m;
        m.role = role;
        m.content = content;
        m.toolCallId = id;
        return m;
    };
    // With keep at 1 the last message, "c", is left out; the system message is dropped because of
    // its role. The two that remain are joined by a blank line.
    QTest::newRow("system and recent messages left out")
        << QList<ModelMessage>{msg("system", "S"), msg("user", "a"), msg("assistant", "b"), msg("user", "c")} << 1
        << qint64(1000) << QStringLiteral("user: a\n\nassistant: b");
    QTest::newRow("everything recent gives nothing") << QList<ModelMessage>{msg("user", "a")} << 1 << qint64(1000)
                                                     << QString();
    // The cut applies to a single tool result even when the transcript has no budget. The first
    // 100000 characters survive and the note gives the full length, 150000.
    const QString big(150000, QLatin1Char('x'));
    QTest::newRow("long tool result cut at 100000")
        << QList<ModelMessage>{msg("tool", big, "c1")} << 0 << qint64(0)
        << QStringLiteral("tool: [Tool result] c1 ") + big.left(100000) + QStringLiteral("\n[... truncated, 150000 total chars]");
    // Without a call id the word "tool" takes its place, so the line keeps its shape.
    QTest::newRow("tool result without id") << QList<ModelMessage>{msg("tool", "hi")} << 0 << qint64(0)
                                            << QStringLiteral("tool: [Tool result] tool hi");
    // Fixes the order inside one assistant entry: thinking, then text, then calls, each on its own
    // line, with the arguments as compact JSON.
    ModelMessage assistant = msg("assistant", "text");
    assistant.reasoningContent = QStringLiteral("mull");
    assistant.toolCalls.append(ModelToolCall{QStringLiteral("1"), QStringLiteral("Read"), {{QStringLiteral("path"), "a"}}});
    QTest::newRow("assistant with thinking and a call")
        << QList<ModelMessage>{assistant} << 0 << qint64(0)
        << QStringLiteral("assistant: [Thinking] mull\ntext\n[Tool call] Read {\"path\":\"a\"}");
    // Arguments holding "%1"/"%2" (an encoded URL) must come through as they are.
    ModelMessage longCall = msg("assistant", QString());
    // The fixed part has 17 characters, so the URL has 100017. The JSON around it adds 10, which
    // makes 100027: just enough to pass the limit and lose the last 27 characters.
    const QString url = QStringLiteral("https://h/a%2Fb%1") + QString(100000, QLatin1Char('u'));
    longCall.toolCalls.append(ModelToolCall{QStringLiteral("2"), QStringLiteral("Fetch"), {{QStringLiteral("url"), url}}});
    // Joined with + on purpose. Passing the URL through a chain of arg() calls would let its own
    // "%1" be replaced, and the expected text would be wrong.
    const QString longJson = QStringLiteral("{\"url\":\"") + url + QStringLiteral("\"}");
    QTest::newRow("long call with percent signs cut at 100000")
        << QList<ModelMessage>{longCall} << 0 << qint64(0)
        << QStringLiteral("assistant: [Tool call] Fetch ") + longJson.left(100000)
            + QStringLiteral("\n[... truncated, %1 total chars]").arg(longJson.size());
    // The budget is 60. The first line needs 6 + 28 + 50 = 84 characters and shrinks to its
    // 28-character query block, which does not count as omitted. The line of 100 A's does not fit
    // and is the one message counted. "assistant: short" takes 16, so 28 + 16 still fits. The
    // heading about omissions is longer than 60 by itself, so it is not charged to the budget.
    QTest::newRow("oversize lines omitted, user query kept")
        << QList<ModelMessage>{msg("user", "<user_query>\nQ\n</user_query>" + QString(50, QLatin1Char('p'))),
                               msg("assistant", QString(100, QLatin1Char('A'))), msg("assistant", "short")}
        << 0 << qint64(60)
        << QStringLiteral("[1 message(s) omitted due to size limits; omitted content may appear anywhere in the "
                          "conversation. See transcript file for full history.]\n\n<user_query>\nQ\n</user_query>\n\n\n"
                          "assistant: short");
    // "user: " takes 6 characters, the summary heading 32 and the line break 1. That makes 39 of
    // the 40 allowed and leaves room for a single S. With no query block to fall back on, the line
    // is cut instead of dropped.
    QTest::newRow("summary without a query cut to the budget")
        << QList<ModelMessage>{msg("user", "[Previous conversation summary]:\n" + QString(100, QLatin1Char('S')))} << 0
        << qint64(40) << QStringLiteral("user: [Previous conversation summary]:\nS");
}

void TestAgentSummary::transcript()
{
    QFETCH(QList<ModelMessage>, messages);
    QFETCH(int, keep);
    QFETCH(qint64, maxChars);
    QFETCH(QString, expected);
    QCOMPARE(AgentEngine::buildSummarizerTranscript(messages, keep, maxChars), expected);
}

// Follows one summary from start to end. Before it, the list has 14 messages: system, ten rows,
// the prompt, the Read call and its result. The last eight are kept (a5 to a9, the prompt and the
// tool round), so q0 to q4 go to the summariser.
void TestAgentSummary::summaryNearTheLimit()
{
    Fixture f;
    QVERIFY(f.ok);
    f.addHistory(10);
    // 7300 of 8000 tokens is 91.25 %: past the soft threshold of 7200, but below the 92 % mark
    // (7360) above which fewer messages are kept. The blanks around "S1 body" are there to test
    // trimming.
    f.provider->answers = {readCall(QStringLiteral("a.txt"), 7300), answer(QStringLiteral("\n  S1 body  \n")),
                           answer(QStringLiteral("done"))};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    // In this signal, argument 1 tells whether the run succeeded and argument 2 holds the result
    // object with "final" or "error_code".
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(f.provider->runIds(), (QStringList{QStringLiteral("T"), kSummarize, QStringLiteral("T")}));

    const ModelRequest &summary = f.provider->requests.at(1);
    // The summariser gets one iteration, no tools and no conversation id, so its request stands
    // apart from the conversation it condenses.
    QCOMPARE(summary.maxIterations, 1);
    QVERIFY(summary.allowedTools.isEmpty());
    QVERIFY(summary.conversationId.isEmpty());
    QCOMPARE(summary.messages.size(), 2);
    QCOMPARE(summary.messages.at(0).role, QStringLiteral("system"));
    QCOMPARE(summary.messages.at(0).content, AgentEngine::rivodeSummarizerSystemPrompt());
    const QString user = summary.messages.at(1).content;
    // Stored user rows reach the model inside a user_query block, while assistant rows go in as
    // plain text.
    QVERIFY(user.startsWith(QLatin1String("user: <user_query>\nq0\n</user_query>\n\nassistant: a1")));
    QVERIFY(user.endsWith(QStringLiteral("\n\n<summarization_request>\n") + AgentEngine::rivodeSummarizerRequestPrompt()
                          + QStringLiteral("\n</summarization_request>")));
    QVERIFY(!user.contains(QLatin1String("system: ")));
    // The eight most recent messages (with the tool round) stay verbatim.
    QVERIFY(!user.contains(QLatin1String("[Tool result]")));
    // q8 is one of the eight messages kept, so finding it here would mean that the cut had moved.
    QVERIFY(!user.contains(QLatin1String("q8")));

    const QList<ModelMessage> &after = f.provider->requests.at(2).messages;
    QCOMPARE(after.at(0).role, QStringLiteral("system"));
    // The summary comes directly after the system message, with its outer blanks removed. The same
    // trimmed text is saved in the store.
    QCOMPARE(after.at(1).content, QStringLiteral("[Previous conversation summary]:\nS1 body"));
    QCOMPARE(after.size(), 2 + 8);
    QCOMPARE(after.last().role, QStringLiteral("tool"));
    QCOMPARE(f.store.conversation(f.conversationId)->summary, QStringLiteral("S1 body"));

    QCOMPARE(f.summaryPhases(), (QStringList{QStringLiteral("start"), QStringLiteral("applied")}));
    const QList<QJsonObject> events = f.payloadsOf(QStringLiteral("agent.summarization"));
    // The start event repeats the provider's reported 7300 tokens, and the percentage is 7300 /
    // 8000 = 91.25.
    QCOMPARE(events.at(0).value(QStringLiteral("est_tokens")).toInt(), 7300);
    QCOMPARE(events.at(0).value(QStringLiteral("max_tokens")).toInt(), 8000);
    QCOMPARE(events.at(0).value(QStringLiteral("percent")).toDouble(), 91.25);
    // Counts the raw answer before trimming: 7 characters of text, 4 spaces and 2 line breaks make
    // 13.
    QCOMPARE(events.at(1).value(QStringLiteral("summary_chars")).toInt(), 13);
    // Measured on the summarised list (the harness system message included),
    // not on the stale prompt-token report.
    const int est = events.at(1).value(QStringLiteral("est_tokens")).toInt();
    // The harness system message and the run's opening user turn, which
    // carries the context block, are measured too.
    qsizetype fixedChars = after.at(0).content.size();
    for (const ModelMessage &m : after)
        if (m.role == QLatin1String("user") && m.content.contains(QLatin1String("<user_info>")))
            fixedChars += m.content.size();
    // One token per three characters gives the fixed messages a generous share. The bound can then
    // follow changes in their wording, while the check against 7300 still catches a stale
    // estimate.
    const int systemAllowance = int(fixedChars / 3);
    QVERIFY2(est > 0 && est < 1000 + systemAllowance && est < 7300, qPrintable(QString::number(est)));
}

// Two conditions are tested at their edges: 90 % of the 8000-token window, which is 7200, and more
// than ten messages in the list, which is the eight kept plus two.
void TestAgentSummary::summaryDecision_data()
{
    QTest::addColumn<int>("promptTokens");
    QTest::addColumn<int>("historyRows");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<bool>("summarised");
    // The run holds system + history + prompt + one tool round.
    QTest::newRow("one token below the soft threshold") << 7199 << 10 << "vorlex" << false;
    QTest::newRow("at the soft threshold") << 7200 << 10 << "vorlex" << true;
    QTest::newRow("second cloud protocol") << 7300 << 10 << "path_b" << true;
    // 1 system + 6 rows + 1 prompt + 2 for the tool round = 10 messages, exactly keep plus two, so
    // no summary runs although 7300 tokens are past the threshold.
    QTest::newRow("keep plus two messages") << 7300 << 6 << "vorlex" << false;
    // One row more makes 11 messages, and the summary runs.
    QTest::newRow("keep plus three messages") << 7300 << 7 << "vorlex" << true;
}

// Without a summary, the run itself takes the answer "S" and ends on it, leaving "done" in the
// queue. For this reason the test compares run ids and says nothing about the final text.
void TestAgentSummary::summaryDecision()
{
    QFETCH(int, promptTokens);
    QFETCH(int, historyRows);
    QFETCH(QString, provider);
    QFETCH(bool, summarised);
    Fixture f;
    QVERIFY(f.ok);
    f.addHistory(historyRows);
    f.provider->answers = {readCall(QStringLiteral("a.txt"), promptTokens), answer(QStringLiteral("S")),
                           answer(QStringLiteral("done"))};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    QJsonObject input = f.cloud();
    // Replaces the provider set by cloud(), since insert() overwrites an existing key.
    input.insert(QStringLiteral("provider"), provider);
    f.engine.start(QStringLiteral("T"), input);
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(f.provider->runIds().contains(kSummarize), summarised);
}

// The first request fails before any tool round, so the list holds system, rows and prompt. Six
// rows make 8 messages, too few for the normal check, yet the overflow forces a summary. With no
// rows only 2 messages remain, and the run tries again without calling the summariser.
void TestAgentSummary::forcedSummaryAfterOverflow_data()
{
    QTest::addColumn<int>("historyRows");
    QTest::addColumn<QStringList>("runIds");
    QTest::newRow("few messages are summarised when forced")
        << 6 << QStringList{QStringLiteral("T"), kSummarize, QStringLiteral("T")};
    QTest::newRow("nothing to summarise shrinks instead") << 0 << QStringList{QStringLiteral("T"), QStringLiteral("T")};
}

void TestAgentSummary::forcedSummaryAfterOverflow()
{
    QFETCH(int, historyRows);
    QFETCH(QStringList, runIds);
    Fixture f;
    QVERIFY(f.ok);
    f.addHistory(historyRows);
    f.provider->answers = {failure(QStringLiteral("context_length_exceeded"), QStringLiteral("too big"))};
    // The summary's answer is queued only for the row that expects one. Otherwise the repeated
    // request would take "S" as its final answer.
    if (runIds.contains(kSummarize))
        f.provider->answers.push_back(answer(QStringLiteral("S")));
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(f.provider->runIds(), runIds);
}

// After the summariser fails, requests 2 and 3 belong to the run itself, and only then is a
// summary tried again, as request 4. The reads of a2 and a3 report 0 prompt tokens, and the second
// summary still starts.
void TestAgentSummary::failedSummaryDefersTwoChecks()
{
    Fixture f;
    QVERIFY(f.ok);
    f.addHistory(10);
    f.provider->answers = {readCall(QStringLiteral("a1"), 7300), failure(QStringLiteral("boom"), QStringLiteral("no summary")),
                           readCall(QStringLiteral("a2")),       readCall(QStringLiteral("a3")),
                           answer(QStringLiteral("S")),          answer(QStringLiteral("done"))};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(f.provider->runIds(), (QStringList{QStringLiteral("T"), kSummarize, QStringLiteral("T"), QStringLiteral("T"),
                                                kSummarize, QStringLiteral("T")}));
    QCOMPARE(f.summaryPhases(),
             (QStringList{QStringLiteral("start"), QStringLiteral("failed"), QStringLiteral("start"), QStringLiteral("applied")}));
    // Event 1 is the failed phase. It carries the provider's message, "no summary", and not the
    // error code "boom".
    QCOMPARE(f.payloadsOf(QStringLiteral("agent.summarization")).at(1).value(QStringLiteral("error")).toString(),
             QStringLiteral("no summary"));
    // The run went on with its full history after the failure.
    QVERIFY(!f.provider->requests.at(2).messages.at(1).content.startsWith(QLatin1String("[Previous")));
}

// After S1 the list has 10 messages, and the big read makes 12. Keeping four leaves system, S2 and
// the two tool rounds, which is 6. Keeping two then leaves system, S3 and the big read's call and
// result, which is 4. That is no more than keep plus two, so the summaries stop and the run goes
// on, however large the history still is.
void TestAgentSummary::keepShrinksAboveTheHardThreshold()
{
    Fixture f;
    QVERIFY(f.ok);
    f.addHistory(10);
    QFile big(QDir(f.dir.path()).filePath(QStringLiteral("big.txt")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(32000, 'b'));
    // Closing writes out what is still buffered. The Read tool opens the file during the run and
    // must find all 32000 bytes.
    big.close();
    // After the first summary the big read keeps the history above 92 % of
    // the 8000-token window: the kept tail halves to 4, then drops to 2 and
    // stays there, until too few messages are left to summarise.
    f.provider->answers = {readCall(QStringLiteral("a.txt"), 7300), answer(QStringLiteral("S1")),
                           readCall(QStringLiteral("big.txt")),      answer(QStringLiteral("S2")),
                           answer(QStringLiteral("S3")),             answer(QStringLiteral("done"))};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(f.provider->runIds(), (QStringList{QStringLiteral("T"), kSummarize, QStringLiteral("T"), kSummarize,
                                                kSummarize, QStringLiteral("T")}));
    // Second summary: summary S1 and the turns up to the prompt go in; the
    // last four messages (both tool rounds) stay out.
    const QString second = f.provider->requests.at(3).messages.at(1).content;
    // The earlier summary is fed into the next one as an ordinary user message, followed by a5,
    // the first row the first summary had kept. Older content thus survives through S1.
    QVERIFY(second.startsWith(QLatin1String("user: [Previous conversation summary]:\nS1\n\nassistant: a5")));
    QVERIFY(second.contains(QLatin1String("<user_query>\nnext\n</user_query>")));
    QVERIFY(!second.contains(QLatin1String("[Tool")));
    const QList<ModelMessage> &last = f.provider->requests.back().messages;
    QCOMPARE(last.size(), 4);
    QCOMPARE(last.at(1).content, QStringLiteral("[Previous conversation summary]:\nS3"));
    // The big read's call stays together with its result, so the tool message at the end still has
    // the call it answers.
    QCOMPARE(last.at(2).toolCalls.first().arguments.value(QStringLiteral("path")).toString(), QStringLiteral("big.txt"));
    QCOMPARE(last.at(3).role, QStringLiteral("tool"));
    // Replaced summaries go to the archive in order. S3 is the current one and so is not in it.
    QCOMPARE(f.store.conversation(f.conversationId)->summaryArchives, (QStringList{"S1", "S2"}));
}

// The run must end as cancelled in both cases: when the provider still replies to a cancelled
// request and when no reply comes. Waiting for a reply before finishing would hang in the second.
void TestAgentSummary::cancelDuringSummarisation_data()
{
    QTest::addColumn<bool>("silent");
    QTest::newRow("provider answers the cancelled request") << false;
    QTest::newRow("provider drops the cancelled request") << true;
}

void TestAgentSummary::cancelDuringSummarisation()
{
    QFETCH(bool, silent);
    Fixture f;
    QVERIFY(f.ok);
    f.addHistory(10);
    // Holding the summariser's request keeps the run in that phase, so the cancel below cannot
    // arrive too early or too late. Both switches have to be set before the start.
    f.provider->holdSummaries = true;
    f.provider->silentOnCancel = silent;
    f.provider->answers = {readCall(QStringLiteral("a.txt"), 7300), answer(QStringLiteral("late summary"))};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_VERIFY(f.provider->held);
    QCOMPARE(f.provider->heldRunId, kSummarize);
    // The caller cancels by the run's own id, although the request in flight is registered under
    // the summariser's. The engine has to pass the cancel on to that second id, which
    // cancelledRuns confirms.
    f.engine.cancel(QStringLiteral("T"));
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(!finished.first().at(1).toBool());
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("cancelled"));
    QCOMPARE(f.provider->cancelledRuns, QStringList{kSummarize});
    QVERIFY(!f.provider->held);
    QCOMPARE(f.payloadsOf(QStringLiteral("agent.cancelled")).size(), 1);
    // The read and the held summary are the only requests: no further step begins after the
    // cancel, and the late summary does not reach the store.
    QCOMPARE(f.provider->requests.size(), size_t(2));
    QVERIFY(f.store.conversation(f.conversationId)->summary.isEmpty());
    QVERIFY(!f.engine.isRunning(QStringLiteral("T")));
}

// An empty reminder means that no message is added before the retry. The other two rows expect
// their text as the last user message.
void TestAgentSummary::reminderReachesModel_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reminder");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty answer after a tool result")
        << "empty" << AgentEngine::rivodeEmptyContinueReminder() << "empty_response";
    QTest::newRow("answer cut at the output limit")
        << "length" << AgentEngine::rivodeLengthContinueReminder() << "output_token_limit";
    QTest::newRow("stalled stream sends the same history") << "stall" << QString() << "stream_stalled";
}

void TestAgentSummary::reminderReachesModel()
{
    QFETCH(QString, kind);
    QFETCH(QString, reminder);
    QFETCH(QString, reason);
    Fixture f;
    QVERIFY(f.ok);
    f.provider->answers = {readCall(QStringLiteral("a.txt"))};
    // By default the odd answer is entirely empty, which covers the "empty" row; the branches
    // below reshape it for the other two.
    ModelResponse odd = answer(QString());
    if (kind == QLatin1String("length")) {
        // A response cut at the output limit may hold a half-written call. This one has both text
        // and a call, so the test can see which of them survives.
        odd = readCall(QStringLiteral("b.txt"));
        odd.text = QStringLiteral("partial");
        odd.finishReason = QStringLiteral("length");
    } else if (kind == QLatin1String("stall")) {
        odd.finishReason = QStringLiteral("stall");
    }
    f.provider->answers.push_back(odd);
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    // A final text of "done" proves that the odd answer did not end the run; the third request,
    // made after it, did.
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("final")).toString(), QStringLiteral("done"));
    QCOMPARE(f.provider->requests.size(), size_t(3));
    // Request 1 is the one that received the odd answer and request 2 is the retry. The difference
    // between them is what the engine added.
    const QList<ModelMessage> &before = f.provider->requests.at(1).messages;
    const QList<ModelMessage> &after = f.provider->requests.at(2).messages;
    if (reminder.isEmpty()) {
        QCOMPARE(after.size(), before.size());
    } else {
        QCOMPARE(after.last().role, QStringLiteral("user"));
        QCOMPARE(after.last().content, reminder);
    }
    if (kind == QLatin1String("length")) {
        // The cut call is neither run nor kept; the partial text is.
        QCOMPARE(after.at(after.size() - 2).content, QStringLiteral("partial"));
        QVERIFY(after.at(after.size() - 2).toolCalls.isEmpty());
        QVERIFY(!QFileInfo::exists(QDir(f.dir.path()).filePath(QStringLiteral("b.txt"))));
    }
    const QList<QJsonObject> continuations = f.payloadsOf(QStringLiteral("agent.continuation"));
    QCOMPARE(continuations.size(), 1);
    QCOMPARE(continuations.first().value(QStringLiteral("reason")).toString(), reason);
    QCOMPARE(continuations.first().value(QStringLiteral("retries")).toInt(), 1);
}

// Four empty answers follow the read. The first three each add a reminder and cause another
// request; the fourth meets a used-up budget and ends the run, still as a success. That gives 1 +
// 4 = 5 requests, the last of which carries three reminders.
void TestAgentSummary::emptyAnswersRetriedThenExhausted()
{
    Fixture f;
    QVERIFY(f.ok);
    f.provider->answers = {readCall(QStringLiteral("a.txt")), answer(QString()), answer(QString()), answer(QString()),
                           answer(QString())};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(f.provider->requests.size(), size_t(5));
    QCOMPARE(countContaining(f.provider->requests.back().messages, AgentEngine::rivodeEmptyContinueReminder()), 3);
    QStringList actions;
    QList<int> retries;
    for (const QJsonObject &p : f.payloadsOf(QStringLiteral("agent.continuation"))) {
        actions.append(p.value(QStringLiteral("retry_action")).toString());
        retries.append(p.value(QStringLiteral("retries")).toInt());
    }
    // The action depends on the last message before the empty answer. The first time that is the
    // tool result; afterwards it is the reminder just added, which has the user role.
    QCOMPARE(actions, (QStringList{"retry_tool_result", "retry_user_msg", "retry_user_msg", "retry_user_msg"}));
    // The fourth event keeps the count at 3, because no further retry was made. Its
    // turn_budget_exhausted flag is what sets it apart from the third.
    QCOMPARE(retries, (QList<int>{1, 2, 3, 3}));
    QVERIFY(f.payloadsOf(QStringLiteral("agent.continuation")).last().value(QStringLiteral("turn_budget_exhausted")).toBool());
}

// Thinking decides the result when the history is empty or ends with an assistant message, and one
// character of it is enough. After a tool or user message the rows expect a retry without any
// thinking.
void TestAgentSummary::emptyRetryAction_data()
{
    QTest::addColumn<QString>("lastRole");
    QTest::addColumn<int>("thinkingChars");
    QTest::addColumn<QString>("action");
    QTest::newRow("empty history without thinking") << QString() << 0 << "fallthrough";
    QTest::newRow("empty history with thinking") << QString() << 5 << "retry_thinking_only";
    QTest::newRow("after a tool result") << "tool" << 0 << "retry_tool_result";
    QTest::newRow("after a user message") << "user" << 0 << "retry_user_msg";
    QTest::newRow("after an assistant message with thinking") << "assistant" << 1 << "retry_thinking_only";
    QTest::newRow("after an assistant message without thinking") << "assistant" << 0 << "fallthrough";
}

void TestAgentSummary::emptyRetryAction()
{
    QFETCH(QString, lastRole);
    QFETCH(int, thinkingChars);
    QFETCH(QString, action);
    AgentEngine::RunState run;
    // An empty role stands for a run without messages, which the classifier must handle without
    // looking for a last one.
    if (!lastRole.isEmpty()) {
        ModelMessage m;
        m.role = lastRole;
        run.messages.append(m);
    }
    ModelResponse response;
    response.thinkingChars = thinkingChars;
    QCOMPARE(AgentEngine::classifyEmptyResponseRetryAction(run, response), action);
}

// Two calls count as the same for loop detection when their signatures are equal. The rows show
// which differences matter and which are folded away.
void TestAgentSummary::loopSignature_data()
{
    QTest::addColumn<QString>("nameA");
    QTest::addColumn<QByteArray>("argsA");
    QTest::addColumn<QString>("nameB");
    QTest::addColumn<QByteArray>("argsB");
    QTest::addColumn<bool>("same");
    QTest::newRow("reads at other offsets differ") << "Read" << QByteArray(R"({"path":"a","offset":1})") << "Read"
                                                    << QByteArray(R"({"path":"a","offset":2})") << false;
    // For files under .vorlex/tool-output the offset is ignored, so paging through one spilled
    // result still looks like repetition. The row also shows that "file_path" counts as "path" and
    // "read" as "Read".
    QTest::newRow("spilled output at any offset is one call")
        << "Read" << QByteArray(R"({"path":".vorlex/tool-output/x.json","offset":1})") << "read"
        << QByteArray(R"({"file_path":".vorlex/tool-output/x.json","offset":9})") << true;
    QTest::newRow("whole and fractional-free numbers agree") << "Read" << QByteArray(R"({"path":"a","limit":20})")
                                                             << "Read" << QByteArray(R"({"path":"a","limit":20.0})") << true;
    // 20.5 is neither rounded nor cut to 20. It gives the same signature as a limit of 0.
    QTest::newRow("fraction renders as zero") << "Read" << QByteArray(R"({"path":"a","limit":20.5})") << "Read"
                                              << QByteArray(R"({"path":"a","limit":0})") << true;
    // Case and underscores are dropped from the name, so both spellings become "strreplace".
    QTest::newRow("tool names fold") << "str_replace" << QByteArray(R"({"path":"a"})") << "StrReplace"
                                     << QByteArray(R"({"path":"a"})") << true;
    // The two contents share 80 characters and differ at the 81st, which is past the compared
    // part. Writes that first differ later than that are treated as one call.
    QTest::newRow("contents compared on 80 characters")
        << "Write" << QByteArray(R"({"path":"a","contents":")" + QByteArray(80, 'c') + R"(x"})") << "Write"
        << QByteArray(R"({"path":"a","contents":")" + QByteArray(80, 'c') + R"(y"})") << true;
}

void TestAgentSummary::loopSignature()
{
    QFETCH(QString, nameA);
    QFETCH(QByteArray, argsA);
    QFETCH(QString, nameB);
    QFETCH(QByteArray, argsB);
    QFETCH(bool, same);
    // The call id is left empty, and the name and arguments are what the comparison rests on.
    const QString a = AgentEngine::toolCallLoopSignature({{}, nameA, QJsonDocument::fromJson(argsA).object()});
    const QString b = AgentEngine::toolCallLoopSignature({{}, nameB, QJsonDocument::fromJson(argsB).object()});
    QCOMPARE(a == b, same);
    // A call without arguments still gets its twelve line breaks after the folded name. Absent
    // values keep their places, so a value in one place cannot be mistaken for the same value in
    // another.
    QCOMPARE(AgentEngine::toolCallLoopSignature({{}, QStringLiteral("List_Dir"), {}}),
             QStringLiteral("listdir") + QString(12, QLatin1Char('\n')));
}

void TestAgentSummary::loopNudge_data()
{
    QTest::addColumn<bool>("sameCall");
    QTest::newRow("the same read four times") << true;
    QTest::newRow("four reads at other offsets") << false;
}

void TestAgentSummary::loopNudge()
{
    QFETCH(bool, sameCall);
    Fixture f;
    QVERIFY(f.ok);
    // The same call uses offset 1 four times; the other row uses offsets 0 to 3. Four reads and
    // the final answer make five requests.
    for (int i = 0; i < 4; ++i)
        f.provider->answers.push_back(toolCall(QStringLiteral("Read"), {{QStringLiteral("path"), QStringLiteral("a.txt")},
                                                                      {QStringLiteral("offset"), sameCall ? 1 : i}}));
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(f.provider->requests.size(), size_t(5));
    const QString marker = AgentEngine::toolLoopNudgeMarker();
    // Request 2 follows two reads, which is not yet enough for a nudge.
    QCOMPARE(countContaining(f.provider->requests.at(2).messages, marker), 0);
    // Request 3 follows the third read and request 4 the fourth, so with equal calls the nudge is
    // present from the third one on.
    for (int i : {3, 4}) {
        const QList<ModelMessage> &sent = f.provider->requests.at(i).messages;
        if (!sameCall) {
            QCOMPARE(countContaining(sent, marker), 0);
            continue;
        }
        // One nudge, always at the end of what the model reads.
        QCOMPARE(countContaining(sent, marker), 1);
        // Request 4 also has one nudge, and at the end: it does not pile up, nor does it stay
        // behind at its earlier place in the history.
        QCOMPARE(sent.last().role, QStringLiteral("user"));
        QCOMPARE(sent.last().content, AgentEngine::toolLoopNudgeReminder());
    }
}

// A background child agent of the conversation that finished unawaited.
QString finishBackgroundChild(Fixture &f)
{
    // The child uses the "scripted" provider with its own plan, so it takes nothing from the
    // answers queued for the parent. The parent conversation id decides who receives the notice.
    // The description has 300 characters so that its cut to 200 can be seen.
    QJsonObject input{{QStringLiteral("provider"), QStringLiteral("scripted")},
                      {QStringLiteral("prompt"), QStringLiteral("child")},
                      {QStringLiteral("plan"), QJsonArray{QJsonObject{
                                                   {QStringLiteral("tool"), QStringLiteral("Write")},
                                                   {QStringLiteral("input"),
                                                    QJsonObject{{QStringLiteral("path"), QStringLiteral("c.txt")},
                                                                {QStringLiteral("contents"), QStringLiteral("x")}}}}}},
                      {QStringLiteral("run_in_background"), true},
                      {QStringLiteral("parent_conversation_id"), f.conversationId},
                      {QStringLiteral("description"), QString(300, QLatin1Char('d'))},
                      {QStringLiteral("subagent_type"), QStringLiteral("explore")}};
    TaskCreateRequest request;
    request.type = QStringLiteral("agent");
    request.input = input;
    const TaskCreateResult created = f.tasks.createTask(request);
    if (!created.ok)
        return {};
    const QString id = created.task.id;
    // Runs the event loop while waiting, so the child can make progress. A child that ends in
    // another status lets the wait time out, and the empty id returned then fails the caller's
    // check.
    if (!QTest::qWaitFor([&] { return f.tasks.getTask(id).task.status == TaskStatus::Completed; }))
        return {};
    return id;
}

// The notice carries the child's answer, which the engine reports as "final".
QString expectedNotice(Fixture &f, const QString &agentId)
{
    // Read from the finished task, so the expected text follows whatever the scripted child
    // answered. Call this after the child has completed.
    const QString summary = f.tasks.getTask(agentId).task.result.value(QStringLiteral("final")).toString();
    return QStringLiteral("<system_notification>\nBackground agent completed (unawaited).\nagent_id: ") + agentId
        + QStringLiteral("\nstatus: completed\nsubagent_type: explore\ndescription: ") + QString(200, QLatin1Char('d'))
        + QStringLiteral("\nsummary:\n") + summary + QStringLiteral("\n</system_notification>");
}

// The child is done before the run starts, so its notice is the last message of the very first
// request and no extra step is needed.
void TestAgentSummary::backgroundAgentNotice()
{
    Fixture f;
    QVERIFY(f.ok);
    const QString child = finishBackgroundChild(f);
    QVERIFY(!child.isEmpty());
    f.provider->answers = {answer(QStringLiteral("done"))};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_VERIFY(!f.engine.isRunning(QStringLiteral("T")) && finished.size() >= 1);
    QCOMPARE(f.provider->requests.size(), size_t(1));
    const ModelMessage &last = f.provider->requests.front().messages.last();
    QCOMPARE(last.role, QStringLiteral("user"));
    QCOMPARE(last.content, expectedNotice(f, child));
    const QList<QJsonObject> notes = f.payloadsOf(QStringLiteral("agent.job_notification"));
    QCOMPARE(notes.size(), 1);
    // The event has the same shape as for shells: their two counts are present and 0, next to one
    // completed agent.
    QCOMPARE(notes.first().value(QStringLiteral("completed_shells")).toInt(), 0);
    QCOMPARE(notes.first().value(QStringLiteral("output_matches")).toInt(), 0);
    QCOMPARE(notes.first().value(QStringLiteral("completed_agents")).toInt(), 1);
    // Taken once: nothing is left for the conversation.
    QVERIFY(f.tasks.takeBackgroundAgentNotifications(f.conversationId).isEmpty());
}

// Here the child finishes while the run's first answer is still outstanding. Once "first" arrives
// the turn would end, but the waiting notice makes the engine send a second request instead.
void TestAgentSummary::backgroundAgentNoticeWhenTurnWouldEnd()
{
    Fixture f;
    QVERIFY(f.ok);
    // Set before the start so that the first request is held. The child then has time to complete
    // before release() lets the answer through.
    f.provider->holdAll = true;
    f.provider->answers = {answer(QStringLiteral("first")), answer(QStringLiteral("second"))};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("T"), f.cloud());
    QTRY_VERIFY(f.provider->held);
    const QString child = finishBackgroundChild(f);
    QVERIFY(!child.isEmpty());
    f.provider->release();
    QTRY_VERIFY(!f.engine.isRunning(QStringLiteral("T")));
    // The spy was created before the child ran and may hold more than this run's signal, so the
    // last one is read, after "T" has stopped.
    const QJsonObject result = finished.last().at(2).toJsonObject();
    QCOMPARE(result.value(QStringLiteral("final")).toString(), QStringLiteral("second"));
    QCOMPARE(f.provider->requests.size(), size_t(2));
    const QList<ModelMessage> &sent = f.provider->requests.at(1).messages;
    // The answer that would have ended the turn stays in the history, directly before the notice.
    QCOMPARE(sent.at(sent.size() - 2).content, QStringLiteral("first"));
    QCOMPARE(sent.last().content, expectedNotice(f, child));
}

VORLEX_TEST_MAIN(TestAgentSummary)
#include "tst_agentsummary.moc"
