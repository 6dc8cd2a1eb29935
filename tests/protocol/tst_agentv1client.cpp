#include "core/protocol/agentv1codec.h"
#include "core/protocol/protowire.h"
#include "tests/protocol/protoctool.h"
#include "tests/protocol/wiredescribe.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <QUuid>

using namespace AgentV1Codec;
using namespace ProtoWire;

namespace {

ModelMessage msg(const char *role, const QString &content = QString())
{
    ModelMessage m;
    m.role = QString::fromUtf8(role);
    m.content = content;
    return m;
}

ModelMessage toolMsg(const char *id, const char *content)
{
    ModelMessage m = msg("tool", QString::fromUtf8(content));
    m.toolCallId = QString::fromUtf8(id);
    return m;
}

ModelRequest requestOf(const QList<ModelMessage> &messages, const QString &prompt = QString())
{
    ModelRequest r;
    r.messages = messages;
    r.prompt = prompt;
    return r;
}

// The history blob's JSON array; null when the blob is empty.
QJsonArray historyArray(const QByteArray &blob)
{
    if (blob.isEmpty())
        return {};
    if (!blob.startsWith(kHistoryMarker))
        return QJsonArray{QStringLiteral("missing marker")};
    return QJsonDocument::fromJson(blob.mid(9)).array();
}

QString marker()
{
    return QStringLiteral("\n\u2026[truncated]");
}

QByteArray flags()
{
    QByteArray out;
    for (const int flag : {33, 36, 39, 40, 41, 42, 43, 44, 45, 17, 24, 35, 32})
        out += encodeBool(flag, true);
    return out;
}

} // namespace

class TestAgentV1Client : public QObject {
    Q_OBJECT
private slots:
    void channelBodies();
    void runRequest();
    void runRequestReadByProtoc();
    void history_data();
    void history();
    void historyTruncatesLongTexts();
    void historyKeepsTheLast48();
    void latestUserText_data();
    void latestUserText();
    void keyValueAndInteraction_data();
    void keyValueAndInteraction();
    void requestContextNoWorkspace_data();
    void requestContextNoWorkspace();
    void requestContextMinimal();
    void requestContextEnvironment();
    void requestContextRulesSkillsGit();
};

void TestAgentV1Client::channelBodies()
{
    QCOMPARE(encodeBidiRequestId(QStringLiteral("abc")), hex("0a03616263"));
    QCOMPARE(encodeRunSseBody(QStringLiteral("abc")), hex("0000000005 0a03616263"));
    QCOMPARE(encodeBidiAppend(QStringLiteral("abc"), 0, hex("0a00")), hex("0a04 30613030 1205 0a03616263 1800"));
    QCOMPARE(encodeBidiAppend(QStringLiteral("abc"), 300, hex("ff")), hex("0a02 6666 1205 0a03616263 18ac02"));
    QCOMPARE(encodeAgentClientRunRequest(hex("0801")), hex("0a020801"));
    QCOMPARE(encodeAgentClientExec(hex("0801")), hex("12020801"));
    QCOMPARE(encodeAllowlistTrue(41, 7, QStringLiteral("c1")), hex("0807 7a026331 ca02020801"));
}

void TestAgentV1Client::runRequest()
{
    const QByteArray bare = encodeAgentRunRequest(QStringLiteral("hi"), QStringLiteral("  "), QString(), QString(), QByteArray());
    const QList<ProtoField> fields = parseFields(bare);
    QCOMPARE(fields.size(), 3);
    QCOMPARE(fields.at(0).number, 1);
    QCOMPARE(fields.at(0).bytes, QByteArray());
    QCOMPARE(fields.at(2).number, 3);
    QCOMPARE(describe(fields.at(2).bytes),
             QStringLiteral("1:2=\"rivode-2.5\" 3:2=\"rivode-2.5\" 4:2=\"rivode-2.5\" 5:2=\"rivode-2.5\""));
    const QList<ProtoField> user = parseFields(fieldAt(bare, {2, 1, 1}));
    QCOMPARE(describeFields({user.at(0)}), QStringLiteral("1:2=\"hi\""));
    QVERIFY(!QUuid::fromString(fieldString(user, 2)).isNull());
    QVERIFY(!fieldString(user, 2).startsWith(u'{'));
    QCOMPARE(describeFields({user.at(2)}), QStringLiteral("4:0=1"));
    QCOMPARE(user.size(), 3);

    const QByteArray full = encodeAgentRunRequest(QStringLiteral("hi"), QStringLiteral(" m-1 "), QStringLiteral("conv"),
                                                  QStringLiteral("run"), QByteArray("VRLXHIST1[]"));
    QCOMPARE(fieldBytes(parseFields(full), 1), QByteArray("VRLXHIST1[]"));
    QCOMPARE(fieldString(parseFields(fieldAt(full, {3})), 5), QStringLiteral("m-1"));
    QCOMPARE(fieldString(parseFields(full), 5), QStringLiteral("conv"));
    QCOMPARE(fieldString(parseFields(full), 25), QStringLiteral("run"));
    // Each run request has a message id of its own.
    QVERIFY(fieldString(parseFields(fieldAt(full, {2, 1, 1})), 2) != fieldString(user, 2));
}

void TestAgentV1Client::runRequestReadByProtoc()
{
    SKIP_WITHOUT_PROTOC();
    const QByteArray runRequest = encodeAgentRunRequest(QStringLiteral("fix \"it\""), QStringLiteral("m"),
                                                        QStringLiteral("c"), QStringLiteral("r"), QByteArray("VRLXHIST1[]"));
    const QByteArray append = encodeBidiAppend(QStringLiteral("chan"), 2, encodeAgentClientRunRequest(runRequest));
    const ProtocTool::Run appendRun = ProtocTool::decode(QStringLiteral("BidiAppendRequest"), append);
    QVERIFY2(appendRun.ok, appendRun.err.constData());
    const QString appendText = QString::fromUtf8(appendRun.out);
    QVERIFY(appendText.contains(QStringLiteral("request_id {\n  request_id: \"chan\"\n}\nappend_seqno: 2\n")));

    const ProtocTool::Run run = ProtocTool::decode(QStringLiteral("AgentClientMessage"), encodeAgentClientRunRequest(runRequest));
    QVERIFY2(run.ok, run.err.constData());
    QString text = QString::fromUtf8(run.out);
    text.replace(QRegularExpression(QStringLiteral("message_id: \"[0-9a-f-]{36}\"")), QStringLiteral("message_id: ID"));
    QCOMPARE(text, QStringLiteral("run_request {\n"
                                  "  conversation_state: \"VRLXHIST1[]\"\n"
                                  "  action {\n"
                                  "    user_message_action {\n"
                                  "      user_message {\n"
                                  "        text: \"fix \\\"it\\\"\"\n"
                                  "        message_id: ID\n"
                                  "        mode: 1\n"
                                  "      }\n"
                                  "    }\n"
                                  "  }\n"
                                  "  model_details {\n"
                                  "    model_id: \"m\"\n"
                                  "    display_model_id: \"m\"\n"
                                  "    display_name: \"m\"\n"
                                  "    display_name_short: \"m\"\n"
                                  "  }\n"
                                  "  conversation_id: \"c\"\n"
                                  "  run_id: \"r\"\n"
                                  "}\n"));
}

void TestAgentV1Client::history_data()
{
    QTest::addColumn<QList<ModelMessage>>("messages");
    QTest::addColumn<QByteArray>("json");

    ModelMessage assistant = msg("Assistant ", QStringLiteral("  two calls  "));
    assistant.toolCalls = {{QStringLiteral("c1"), QStringLiteral("Read"), QJsonObject{{QStringLiteral("path"), QStringLiteral("a")}}},
                           {QStringLiteral("c2"), QStringLiteral("Ls"), QJsonObject{}}};
    QTest::newRow("no messages") << QList<ModelMessage>{} << QByteArray();
    QTest::newRow("only the user message") << QList<ModelMessage>{msg("user", QStringLiteral("q"))} << QByteArray();
    QTest::newRow("system and user") << QList<ModelMessage>{msg("system", QStringLiteral("s")), msg("user", QStringLiteral("q"))}
                                     << QByteArray();
    QTest::newRow("only system messages") << QList<ModelMessage>{msg("system", QStringLiteral("s")), msg(" SYSTEM")}
                                          << QByteArray();
    QTest::newRow("tool round")
        << QList<ModelMessage>{msg("system", QStringLiteral("s")), msg("user", QStringLiteral("q")), assistant,
                               toolMsg("c1", "one"), toolMsg("c2", "")}
        << QByteArray(R"([{"content":"q","role":"user"},)"
                      R"({"content":"  two calls  ","role":"assistant","tool_calls":[)"
                      R"({"function":{"arguments":"{\"path\":\"a\"}","name":"Read"},"id":"c1","type":"function"},)"
                      R"({"function":{"arguments":"{}","name":"Ls"},"id":"c2","type":"function"}]},)"
                      R"({"content":"one","role":"tool","tool_call_id":"c1"},)"
                      R"({"role":"tool","tool_call_id":"c2"}])");
    ModelMessage thinkingOnly = msg("assistant");
    thinkingOnly.reasoningContent = QStringLiteral("hmm");
    ModelMessage withReasoning = msg("assistant", QStringLiteral("a"));
    withReasoning.reasoningContent = QStringLiteral("why");
    QTest::newRow("reasoning-only message dropped, blank role skipped")
        << QList<ModelMessage>{msg("user", QStringLiteral("q")), thinkingOnly, msg("  ", QStringLiteral("x")), withReasoning,
                               msg("user", QStringLiteral("next"))}
        << QByteArray(R"([{"content":"q","role":"user"},{"content":"a","reasoning_content":"why","role":"assistant"}])");
    QTest::newRow("system in the middle kept")
        << QList<ModelMessage>{msg("user", QStringLiteral("q")), msg("system", QStringLiteral("note")), msg("assistant", QStringLiteral("a"))}
        << QByteArray(R"([{"content":"q","role":"user"},{"content":"note","role":"system"},{"content":"a","role":"assistant"}])");
    QTest::newRow("nothing worth sending") << QList<ModelMessage>{msg("assistant"), msg("user", QStringLiteral("q"))} << QByteArray();
}

void TestAgentV1Client::history()
{
    QFETCH(QList<ModelMessage>, messages);
    QFETCH(QByteArray, json);
    const QByteArray blob = encodeConversationHistory(requestOf(messages));
    QCOMPARE(blob, json.isEmpty() ? QByteArray() : QByteArray(kHistoryMarker) + json);
}

void TestAgentV1Client::historyTruncatesLongTexts()
{
    ModelMessage assistant = msg("assistant", QString(70000, u'a'));
    assistant.reasoningContent = QString(25000, u'r');
    const QJsonArray array = historyArray(encodeConversationHistory(
        requestOf({msg("user", QString(250000, u'u')), assistant, msg("tool", QString(60000, u't'))})));
    QCOMPARE(array.size(), 3);
    QCOMPARE(array.at(0)[QStringLiteral("content")].toString(), QString(200000, u'u') + marker());
    QCOMPARE(array.at(1)[QStringLiteral("content")].toString(), QString(60000, u'a') + marker());
    QCOMPARE(array.at(1)[QStringLiteral("reasoning_content")].toString(), QString(20000, u'r') + marker());
    QCOMPARE(array.at(2)[QStringLiteral("content")].toString(), QString(60000, u't'));
}

void TestAgentV1Client::historyKeepsTheLast48()
{
    QList<ModelMessage> messages{msg("system", QStringLiteral("s"))};
    for (int i = 0; i < 60; ++i)
        messages << msg(i % 2 ? "assistant" : "user", QString::number(i));
    const QJsonArray array = historyArray(encodeConversationHistory(requestOf(messages)));
    QCOMPARE(array.size(), 48);
    QCOMPARE(array.first()[QStringLiteral("content")].toString(), QStringLiteral("12"));
    QCOMPARE(array.last()[QStringLiteral("content")].toString(), QStringLiteral("59"));
}

void TestAgentV1Client::latestUserText_data()
{
    QTest::addColumn<QList<ModelMessage>>("messages");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("text");

    const ModelMessage harnessSystem =
        msg("system", QStringLiteral("intro <agent_harness v=1>\nrules\n</agent_harness> tail"));
    const ModelMessage nudge = msg("user", QStringLiteral("go on <!-- vorlex-tool-loop-nudge -->"));
    QTest::newRow("harness, request, assistant, nudge")
        << QList<ModelMessage>{harnessSystem, msg("user", QStringLiteral("  fix the bug  ")), msg("assistant", QStringLiteral("ok")), nudge}
        << QString() << QStringLiteral("<agent_harness v=1>\nrules\n</agent_harness>\n\nfix the bug");
    QTest::newRow("no messages, blank prompt") << QList<ModelMessage>{} << QStringLiteral("  ") << QStringLiteral("Continue.");
    QTest::newRow("no user message, prompt") << QList<ModelMessage>{harnessSystem} << QStringLiteral(" do it ")
                                             << QStringLiteral("do it");
    QTest::newRow("bare reminder passed over")
        << QList<ModelMessage>{msg("user", QStringLiteral("real")), msg("user", QStringLiteral("<system_reminder>x</system_reminder>"))}
        << QString() << QStringLiteral("real");
    QTest::newRow("reminder with a query taken")
        << QList<ModelMessage>{msg("user", QStringLiteral("real")),
                               msg("user", QStringLiteral("<system_reminder>x</system_reminder><user_query>q</user_query>"))}
        << QString() << QStringLiteral("<system_reminder>x</system_reminder><user_query>q</user_query>");
    QTest::newRow("reminder asking to continue taken")
        << QList<ModelMessage>{msg("user", QStringLiteral("real")), msg("user", QStringLiteral("<system_reminder>Please continue"))}
        << QString() << QStringLiteral("<system_reminder>Please continue");
    QTest::newRow("incremental thinking passed over")
        << QList<ModelMessage>{msg("USER ", QStringLiteral("real")), msg("user", QStringLiteral("<!-- vorlex-incremental-thinking -->"))}
        << QString() << QStringLiteral("real");
    QTest::newRow("user text carrying its own harness")
        << QList<ModelMessage>{harnessSystem, msg("user", QStringLiteral("<agent_harness>mine</agent_harness> q"))}
        << QString() << QStringLiteral("<agent_harness>mine</agent_harness> q");
    QTest::newRow("unclosed harness ignored")
        << QList<ModelMessage>{msg("system", QStringLiteral("<agent_harness> open")), msg("user", QStringLiteral("q"))}
        << QString() << QStringLiteral("q");
    QTest::newRow("closing tag before opening ignored")
        << QList<ModelMessage>{msg("system", QStringLiteral("</agent_harness><agent_harness")), msg("user", QStringLiteral("q"))}
        << QString() << QStringLiteral("q");
    QTest::newRow("only nudges fall back to the prompt")
        << QList<ModelMessage>{nudge, msg("user", QStringLiteral("   "))} << QStringLiteral("p") << QStringLiteral("p");
}

void TestAgentV1Client::latestUserText()
{
    QFETCH(QList<ModelMessage>, messages);
    QFETCH(QString, prompt);
    QFETCH(QString, text);
    QCOMPARE(AgentV1Codec::latestUserText(requestOf(messages, prompt)), text);
}

void TestAgentV1Client::keyValueAndInteraction_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("kv get empty") << encodeAgentClientKv(9, QStringLiteral("get"), QByteArray()) << hex("1a04 0809 1200");
    QTest::newRow("kv get value") << encodeAgentClientKv(9, QStringLiteral("get"), "v") << hex("1a07 0809 1203 0a0176");
    QTest::newRow("kv set") << encodeAgentClientKv(9, QStringLiteral("set"), "ignored") << hex("1a04 0809 1a00");
    QTest::newRow("kv other op") << encodeAgentClientKv(9, QStringLiteral("GET"), "v") << hex("1a04 0809 1a00");
    QTest::newRow("query kind 0 answers in 2") << encodeAgentClientInteractionResponse(4, 0) << hex("3206 0804 12020a00");
    QTest::newRow("query kind -1 answers in 2") << encodeAgentClientInteractionResponse(4, -1) << hex("3206 0804 12020a00");
    QTest::newRow("query kind 3 auto-skip")
        << encodeAgentClientInteractionResponse(4, 3) << hex("3213 0804 1a0f 0a0d 1a0b 0a09 6175746f2d736b6970");
    QTest::newRow("query kind 7") << encodeAgentClientInteractionResponse(4, 7) << hex("3208 0804 3a04 0a02 0a00");
    QTest::newRow("query kind 20") << encodeAgentClientInteractionResponse(4, 20) << hex("3207 0804 a20102 0a00");
}

void TestAgentV1Client::keyValueAndInteraction()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, expected);
    QCOMPARE(encoded.toHex(' '), expected.toHex(' '));
}

void TestAgentV1Client::requestContextNoWorkspace_data()
{
    QTest::addColumn<QJsonObject>("env");
    QTest::addColumn<bool>("empty");

    QTest::newRow("missing folder") << QJsonObject{{QStringLiteral("os_version"), QStringLiteral("linux")}} << true;
    QTest::newRow("blank folder") << QJsonObject{{QStringLiteral("project_folder"), QStringLiteral("  ")}} << true;
    QTest::newRow("folder not a string") << QJsonObject{{QStringLiteral("project_folder"), 5}} << true;
    QTest::newRow("a workspace really at /workspace")
        << QJsonObject{{QStringLiteral("project_folder"), QStringLiteral(" /workspace ")}} << false;
    QTest::newRow("a folder named unknown") << QJsonObject{{QStringLiteral("project_folder"), QStringLiteral("unknown")}} << false;
}

void TestAgentV1Client::requestContextNoWorkspace()
{
    QFETCH(QJsonObject, env);
    QFETCH(bool, empty);
    QCOMPARE(encodeRequestContextResult(env).isEmpty(), empty);
}

void TestAgentV1Client::requestContextMinimal()
{
    const QByteArray result = encodeRequestContextResult({{QStringLiteral("project_folder"), QStringLiteral("/p")}});
    const QByteArray env = encodeString(2, QStringLiteral("/p")) + encodeBool(5, false) + encodeString(10, QStringLiteral("UTC"))
                           + encodeString(11, QStringLiteral("/p")) + encodeBool(20, false) + encodeString(21, QStringLiteral("/p"));
    const QByteArray layout = encodeString(1, QStringLiteral("/p")) + encodeBool(4, false) + encodeInt64(6, 0);
    const QByteArray context = encodeMessage(4, env) + encodeMessage(13, layout) + flags();
    QCOMPARE(result.toHex(' '), encodeMessage(1, encodeMessage(1, context)).toHex(' '));
}

void TestAgentV1Client::requestContextEnvironment()
{
    const QJsonObject record{{QStringLiteral("project_folder"), QStringLiteral(" /p ")},
                             {QStringLiteral("os_version"), QStringLiteral("Linux 6")},
                             {QStringLiteral("workspace_paths"), QJsonArray{QStringLiteral("/a"), QString(), 3, QStringLiteral("/b")}},
                             {QStringLiteral("shell"), QStringLiteral("bash")},
                             {QStringLiteral("sandbox_enabled"), true},
                             {QStringLiteral("terminals_folder"), QStringLiteral("/t")},
                             {QStringLiteral("time_zone"), QStringLiteral("Asia/Tehran")},
                             {QStringLiteral("agent_transcripts_folder"), QStringLiteral("/tr")},
                             {QStringLiteral("is_working_dir_home_dir"), true},
                             {QStringLiteral("process_working_directory"), QStringLiteral("/cwd")},
                             {QStringLiteral("project_folder_layout"), QStringLiteral("tree")}};
    const QByteArray context = fieldAt(encodeRequestContextResult(record), {1, 1});
    QCOMPARE(describe(fieldAt(context, {4})),
             QStringLiteral("1:2=\"Linux 6\" 2:2=\"/a\" 2:2=\"/b\" 3:2=\"bash\" 5:0=1 7:2=\"/t\" 10:2=\"Asia/Tehran\" "
                            "11:2=\" /p \" 12:2=\"/tr\" 20:0=1 21:2=\"/cwd\""));
    QCOMPARE(describe(fieldAt(context, {13})), QStringLiteral("1:2=\"tree\" 4:0=0 6:0=0"));

    QJsonObject onlyEmptyPath = record;
    onlyEmptyPath.insert(QStringLiteral("workspace_paths"), QJsonArray{QString()});
    QVERIFY(fieldsNumbered(fieldAt(fieldAt(encodeRequestContextResult(onlyEmptyPath), {1, 1}), {4}), 2).isEmpty());
}

void TestAgentV1Client::requestContextRulesSkillsGit()
{
    const QJsonArray rules{
        QJsonObject{{QStringLiteral("full_path"), QStringLiteral("/r/always.md")},
                    {QStringLiteral("kind"), QStringLiteral("always")},
                    {QStringLiteral("content"), QString(30000, u'c')}},
        QJsonObject{{QStringLiteral("full_path"), QStringLiteral("/r/glob.md")},
                    {QStringLiteral("kind"), QStringLiteral("requestable")},
                    {QStringLiteral("globs"), QJsonArray{QStringLiteral("*.cpp"), QString()}}},
        QJsonObject{{QStringLiteral("kind"), QStringLiteral("requestable")}},
        QJsonObject{{QStringLiteral("full_path"), QStringLiteral("/r/ask.md")},
                    {QStringLiteral("kind"), QStringLiteral("requestable")},
                    {QStringLiteral("description"), QStringLiteral("when asked")}},
        QJsonObject{{QStringLiteral("content"), QStringLiteral("repo text")}, {QStringLiteral("kind"), QStringLiteral("repo")}}};
    const QJsonArray skills{
        QJsonObject{{QStringLiteral("full_path"), QStringLiteral("/s/a")},
                    {QStringLiteral("description"), QStringLiteral("d")},
                    {QStringLiteral("disable_model_invocation"), true},
                    {QStringLiteral("globs"), QJsonArray{QStringLiteral("*.md"), QString()}}},
        QJsonObject{{QStringLiteral("full_path"), QString()}, {QStringLiteral("description"), QStringLiteral("gone")}},
        QJsonObject{{QStringLiteral("full_path"), QStringLiteral("/s/b")}, {QStringLiteral("disable_model_invocation"), false}}};
    const QJsonObject record{{QStringLiteral("project_folder"), QStringLiteral("/p")},
                             {QStringLiteral("project_folder_layout"), QJsonValue(7)},
                             {QStringLiteral("rules"), rules},
                             {QStringLiteral("agent_skills"), skills},
                             {QStringLiteral("git_repo"), QJsonObject{{QStringLiteral("path"), QStringLiteral("/p")},
                                                                      {QStringLiteral("status"), QString(15000, u's')},
                                                                      {QStringLiteral("branch_name"), QStringLiteral("main")}}}};
    const QByteArray context = fieldAt(encodeRequestContextResult(record), {1, 1});
    QStringList order;
    for (const ProtoField &f : parseFields(context))
        order << QString::number(f.number);
    QCOMPARE(order.join(u','), QStringLiteral("4,2,37,37,2,29,29,11,13,33,36,39,40,41,42,43,44,45,17,24,35,32"));

    const QList<ProtoField> ruleFields = fieldsNumbered(context, 2);
    const QList<ProtoField> always = parseFields(ruleFields.at(0).bytes);
    QCOMPARE(fieldString(always, 2), QString(24000, u'c'));
    QCOMPARE(describe(fieldBytes(always, 3)), QStringLiteral("1:2=\"\""));
    QCOMPARE(describe(ruleFields.at(1).bytes).left(8), QStringLiteral("1:2=\"\" 2"));
    const QList<ProtoField> requestable = fieldsNumbered(context, 37);
    QCOMPARE(describe(fieldAt(requestable.at(0).bytes, {3, 2})), QStringLiteral("1:2=\"*.cpp\" 1:2=\"\""));
    QCOMPARE(describe(fieldAt(requestable.at(1).bytes, {3, 3})), QStringLiteral("1:2=\"when asked\""));

    const QList<ProtoField> skillFields = fieldsNumbered(context, 29);
    QCOMPARE(describe(skillFields.at(0).bytes), QStringLiteral("1:2=\"/s/a\" 3:2=\"d\" 8:0=1 13:2=\"*.md\""));
    QCOMPARE(describe(skillFields.at(1).bytes), QStringLiteral("1:2=\"/s/b\""));

    const QList<ProtoField> git = parseFields(fieldAt(context, {11}));
    QCOMPARE(fieldString(git, 2).size(), 10000);
    QCOMPARE(fieldString(git, 3), QStringLiteral("main"));
    QVERIFY(!hasField(git, 4));
    // A layout that is not a string falls back to the trimmed folder.
    QCOMPARE(fieldString(parseFields(fieldAt(context, {13})), 1), QStringLiteral("/p"));

    QJsonObject noGitPath = record;
    noGitPath.insert(QStringLiteral("git_repo"), QJsonObject{{QStringLiteral("branch_name"), QStringLiteral("main")}});
    QVERIFY(!hasField(parseFields(fieldAt(encodeRequestContextResult(noGitPath), {1, 1})), 11));
}

VORLEX_TEST_MAIN(TestAgentV1Client)
#include "tst_agentv1client.moc"
