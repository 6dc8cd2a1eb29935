/*
 * Checks how conversation records and their messages turn into JSON and back, and how a record
 * derives its one-line preview. The cases work in memory: they build a record by hand or parse a
 * short JSON literal, run one conversion and compare the outcome. A function ending in `_data`
 * fills a table, and QtTest then runs the function of the same name once per row. The cases share
 * no state, so they can run alone or in any order.
 */
#include "chattestutil.h"

#include "tests/support/testenv.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Text that does not parse, or whose top level is not an object, gives an empty object instead of
// an error, so a typo in a literal shows up as missing fields.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Replaces whatever `extra` the shared helper set, so without a third argument the message has
// none.
ChatHistoryMessage row(const QString &role, const QString &content, const QJsonObject &extra = {})
{
    ChatHistoryMessage m = ChatTest::row(role, content);
    m.extra = extra;
    return m;
}

} // namespace

class TstChatRecords : public QObject {
    Q_OBJECT
private slots:
    void timestampForm()
    {
        // The widths are fixed: exactly three digits of milliseconds and a closing Z are required,
        // so a numeric UTC offset or a missing fraction fails.
        static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
        QVERIFY(form.match(chatTimestampNow()).hasMatch());
    }

    void messageRoundTrip()
    {
        const ChatHistoryMessage m = ChatHistoryMessage::fromJson(parse(R"({"role":"user","content":"hi"})"));
        QCOMPARE(m.role, QStringLiteral("user"));
        QVERIFY(m.ts.isEmpty() && m.model.isEmpty() && m.taskId.isEmpty() && m.extra.isEmpty());
        const QJsonObject out = m.toJson();
        // QJsonObject returns its keys sorted, hence the alphabetical list. An empty `extra` is
        // left out, while `model`, `task_id` and `ts` are written even when empty.
        QCOMPARE(out.keys(), (QStringList{"content", "model", "role", "task_id", "ts"}));

        ChatHistoryMessage withExtra = m;
        withExtra.taskId = QStringLiteral("t1");
        withExtra.extra.insert(QStringLiteral("display"), QStringLiteral("shown"));
        const ChatHistoryMessage back = ChatHistoryMessage::fromJson(withExtra.toJson());
        QCOMPARE(back.taskId, QStringLiteral("t1"));
        QCOMPARE(back.extra.value(QStringLiteral("display")).toString(), QStringLiteral("shown"));
    }

    void messageWrongTypes()
    {
        // Each field falls back on its own: the number, null, array and string of the wrong type
        // read as empty, while the valid `model` beside them is kept.
        const ChatHistoryMessage m =
            ChatHistoryMessage::fromJson(parse(R"({"role":5,"content":null,"task_id":[],"extra":"x","model":"m"})"));
        QVERIFY(m.role.isEmpty() && m.content.isEmpty() && m.taskId.isEmpty() && m.extra.isEmpty());
        QCOMPARE(m.model, QStringLiteral("m"));
    }

    void recordWrite_data()
    {
        QTest::addColumn<QString>("planPath");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("planWritten");
        QTest::addColumn<bool>("summaryWritten");
        QTest::addColumn<bool>("countWritten");
        QTest::newRow("all empty") << QString() << QString() << 0 << false << false << false;
        // Whitespace alone counts as empty, and a negative count is left out just as zero is.
        QTest::newRow("blank plan and summary") << QStringLiteral("   ") << QStringLiteral("\n") << -3 << false << false
                                                << false;
        // Trimming only decides whether the plan path is written, not what is written: " /p.md"
        // keeps its leading space.
        QTest::newRow("leading blank kept") << QStringLiteral(" /p.md") << QStringLiteral("s") << 4 << true << true
                                            << true;
    }

    void recordWrite()
    {
        QFETCH(QString, planPath);
        QFETCH(QString, summary);
        QFETCH(int, count);
        ConversationRecord r;
        r.id = QStringLiteral("c");
        r.planPath = planPath;
        r.summary = summary;
        r.summarizedMessageCount = count;
        const QJsonObject o = r.toJson();
        // These keys are written even when the record holds only defaults. The key is also the
        // failure message, so a failing run names the one that is missing.
        for (const char *key : {"id", "title", "updated_at", "model", "mode", "archived", "pinned", "is_subagent",
                                "messages"})
            QVERIFY2(o.contains(QLatin1String(key)), key);
        // Optional keys stay out while their fields are empty.
        for (const char *key : {"parent_conversation_id", "composer_draft", "todos", "files_touched",
                                "summary_archives"})
            QVERIFY2(!o.contains(QLatin1String(key)), key);
        QFETCH(bool, planWritten);
        QCOMPARE(o.contains(QStringLiteral("plan_path")), planWritten);
        // In the blank row the key is absent and would read as "", which does not equal the three
        // spaces in `planPath`, so the comparison only runs when the key exists.
        if (o.contains(QStringLiteral("plan_path")))
            QCOMPARE(o.value(QStringLiteral("plan_path")).toString(), planPath);
        QFETCH(bool, summaryWritten);
        QCOMPARE(o.contains(QStringLiteral("summary")), summaryWritten);
        QFETCH(bool, countWritten);
        QCOMPARE(o.contains(QStringLiteral("summarized_message_count")), countWritten);
    }

    void recordRoundTrip()
    {
        ConversationRecord r;
        r.id = QStringLiteral("id1");
        r.title = QStringLiteral("T");
        r.archived = true;
        r.isSubagent = true;
        r.parentConversationId = QStringLiteral("p");
        r.composerDraft = QStringLiteral("  draft ");
        r.todos = QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("1")}}};
        r.filesTouched = QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("a")}}};
        r.summaryArchives = QStringList{QStringLiteral("old")};
        r.summarizedMessageCount = 2;
        r.messages = {row(QStringLiteral("user"), QStringLiteral("q")), row(QStringLiteral("agent"), QStringLiteral("a"))};
        const ConversationRecord back = ConversationRecord::fromJson(r.toJson());
        QCOMPARE(back.toJson(), r.toJson());
        // Comparing the two JSON forms would still pass if writing trimmed the draft, since both
        // sides would be trimmed alike. This checks the spaces themselves.
        QCOMPARE(back.composerDraft, QStringLiteral("  draft "));
    }

    void olderSummaryKey_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("archives");
        QTest::newRow("string") << R"({"summary_archive":"one"})" << QStringList{"one"};
        // An empty string means no archive, not a list with one empty entry.
        QTest::newRow("empty string") << R"({"summary_archive":""})" << QStringList{};
        QTest::newRow("array") << R"({"summary_archive":["a","b"]})" << QStringList{"a", "b"};
        // The two keys are not merged: "one" is dropped once the list under the plural key is
        // present.
        QTest::newRow("new key wins") << R"({"summary_archive":"one","summary_archives":["n"]})" << QStringList{"n"};
        QTest::newRow("number") << R"({"summary_archive":3})" << QStringList{};
    }

    void olderSummaryKey()
    {
        QFETCH(QString, json);
        QFETCH(QStringList, archives);
        QCOMPARE(ConversationRecord::fromJson(parse(json.toUtf8().constData())).summaryArchives, archives);
    }

    void summarizedCount_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("count");
        QTest::newRow("missing") << "{}" << 0;
        QTest::newRow("whole") << R"({"summarized_message_count":7})" << 7;
        // A fraction is neither rounded nor cut to 7; the whole value is rejected.
        QTest::newRow("fraction") << R"({"summarized_message_count":7.5})" << 0;
        // 1e12 is beyond the range of int, whose maximum is 2147483647, and reads as 0 instead of
        // wrapping.
        QTest::newRow("too big") << R"({"summarized_message_count":1e12})" << 0;
        QTest::newRow("string") << R"({"summarized_message_count":"7"})" << 0;
    }

    void summarizedCount()
    {
        QFETCH(QString, json);
        QFETCH(int, count);
        QCOMPARE(ConversationRecord::fromJson(parse(json.toUtf8().constData())).summarizedMessageCount, count);
    }

    void mixedMessagesArray()
    {
        const ConversationRecord r =
            ConversationRecord::fromJson(parse(R"({"messages":[1,"x",{"role":"user","content":"c"},null]})"));
        // Elements that are not objects are skipped, so of the four only the third becomes a
        // message.
        QCOMPARE(r.messages.size(), 1);
        QCOMPARE(r.messages.first().content, QStringLiteral("c"));
    }

    // None of these rows has an `is_subagent` key, so the flag must be inferred. It takes a mark
    // in a message's `extra` together with either `archived` or a parent id; the last two rows
    // each lack one half.
    void subagentInference_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("subagent");
        QTest::newRow("archived seed") << R"({"archived":true,"messages":[{"role":"user","extra":{"subagent_seed":true}}]})"
                                       << true;
        QTest::newRow("parent terminal")
            << R"({"parent_conversation_id":"p","messages":[{"role":"agent","extra":{"subagent_terminal":true}}]})" << true;
        QTest::newRow("not archived, no parent")
            << R"({"messages":[{"role":"user","extra":{"subagent_seed":true}}]})" << false;
        QTest::newRow("archived without marks") << R"({"archived":true,"messages":[{"role":"user"}]})" << false;
    }

    void subagentInference()
    {
        QFETCH(QString, json);
        QFETCH(bool, subagent);
        QCOMPARE(ConversationRecord::fromJson(parse(json.toUtf8().constData())).isSubagent, subagent);
    }

    void preview_data()
    {
        QTest::addColumn<QList<ChatHistoryMessage>>("rows");
        QTest::addColumn<QString>("preview");
        const QJsonObject display{{QStringLiteral("display"), QStringLiteral("shown  text")}};
        QTest::newRow("tool row skipped")
            << QList<ChatHistoryMessage>{row("user", "ask"), row("tool", "Read"), row("system", "s")} << "ask";
        // `display` takes precedence over the content, and its double space collapses to one.
        QTest::newRow("display preferred") << QList<ChatHistoryMessage>{row("agent", "content", display)}
                                           << "shown text";
        QTest::newRow("blank passed over")
            << QList<ChatHistoryMessage>{row("agent", "  first\n\tline  "), row("user", " \n ")} << "first line";
        // Roles are compared with case, so only the exact lower-case "tool" is skipped.
        QTest::newRow("Tool is not tool") << QList<ChatHistoryMessage>{row("Tool", "x")} << "x";
        QTest::newRow("nothing") << QList<ChatHistoryMessage>{row("tool", "x")} << "";
        // Marks go only where they act as markup: the underscores in my_var_name and the stars in
        // 2*3*4 stay. A link keeps its text and loses its target.
        QTest::newRow("markdown marks dropped, words kept")
            << QList<ChatHistoryMessage>{row("agent", "## Done\n\n- **Fixed** the `parse()` bug in [main.cpp](src/main.cpp)\n"
                                                      "- _see_ ~~old~~ notes on my_var_name, 2*3*4")}
            << "Done Fixed the parse() bug in main.cpp see old notes on my_var_name, 2*3*4";
        QTest::newRow("fenced code left out") << QList<ChatHistoryMessage>{row(
            "agent", "Run this:\n```bash\nrm -rf build\n```\nthen rebuild.")} << "Run this: then rebuild.";
        // With no prose around it, the code supplies the preview after all, through its first line
        // that is not blank, trimmed.
        QTest::newRow("only code: its first line")
            << QList<ChatHistoryMessage>{row("agent", "```\n\n  int x = 1;\n```")} << "int x = 1;";
        QTest::newRow("JSON tool call named")
            << QList<ChatHistoryMessage>{row("agent", "{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.cpp\"}}")}
            << "(read_file)";
        // A fence holding a tool call is not dropped like other code. The name is also found one
        // level down, inside `function`.
        QTest::newRow("fenced JSON call in prose") << QList<ChatHistoryMessage>{row(
            "agent", "Reading it.\n```json\n{\"function\": {\"name\": \"grep\", \"arguments\": \"{}\"}}\n```")}
                                                   << "Reading it. (grep)";
        // The tags go together with what they enclose, including a tag with a prefix, and the gap
        // left behind shrinks to one space.
        QTest::newRow("tool-call tags left out") << QList<ChatHistoryMessage>{row(
            "agent", "Looking.<tool_call>{\"name\":\"ls\"}</tool_call> <x:thinking>hmm</x:thinking>Found it.")}
                                                 << "Looking. Found it.";
        // The extracted text still goes through the markdown step, which removes the stars around
        // "All".
        QTest::newRow("JSON message object: its words")
            << QList<ChatHistoryMessage>{row("agent", "{\"message\": \"**All** tests pass\"}")} << "All tests pass";
        // Numbers alone give no text, so this message is passed over like a blank one.
        QTest::newRow("JSON data without words") << QList<ChatHistoryMessage>{row("user", "hello"), row("agent", "[1, 2, 3]")}
                                                 << "hello";
        QTest::newRow("escaped marks shown") << QList<ChatHistoryMessage>{row("user", "\\*not bold\\* # no heading")}
                                             << "*not bold* # no heading";
    }

    void preview()
    {
        QFETCH(QList<ChatHistoryMessage>, rows);
        ConversationRecord r;
        r.messages = rows;
        QFETCH(QString, preview);
        QCOMPARE(r.previewLine(), preview);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc code is included below, after the
// class is complete.
VORLEX_TEST_MAIN(TstChatRecords)
#include "tst_chatrecords.moc"
