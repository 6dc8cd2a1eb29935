/*
 * Checks how InteractionUpdate objects are read from and written to JSON, and how chat completions
 * and model requests are converted. Reading is covered for single objects, for NDJSON or SSE lines
 * and for whole completions, which expand into an ordered list of updates. The ToolArguments tests
 * cover the choice and unwrapping of tool arguments, whose effects also show in the update and
 * completion tests. The last test goes the other way and builds the client request body from a
 * ModelRequest.
 */
#include "core/protocol/interactionupdate.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// Text that does not parse gives an empty object and no error, so a typo in a literal shows up as
// a missing key in the comparison.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// The tests share no state: each builds its own input and can run alone through the Qt Test
// command line.
class TestInteractionUpdate final : public QObject {
    Q_OBJECT
private slots:
    void kindNames_data();
    void kindNames();
    void defaultUpdateWritesTwoKeys();
    void rawKeysTravelThrough();
    void fromJson_data();
    void fromJson();
    void ndjsonLines_data();
    void ndjsonLines();
    void openAiCompletion();
    void emptyCompletion();
    void functionArguments();
    void canonicalize_data();
    void canonicalize();
    void clientRequest();
};

void TestInteractionUpdate::kindNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    // Blanks around the name are trimmed and case is ignored before the lookup.
    QTest::newRow("blanks and mixed case") << QStringLiteral("  Tool_Call_Started ") << int(InteractionUpdate::ToolCallStarted);
    QTest::newRow("unknown itself") << QStringLiteral("unknown") << int(InteractionUpdate::Unknown);
    QTest::newRow("last kind") << QStringLiteral("error") << int(InteractionUpdate::Error);
    // A hyphen is not treated as an underscore, so this near miss falls back to Unknown, the same
    // result as for the literal "unknown".
    QTest::newRow("not a kind") << QStringLiteral("text-delta") << int(InteractionUpdate::Unknown);
}

void TestInteractionUpdate::kindNames()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QCOMPARE(int(InteractionUpdateCodec::kindFromString(text)), kind);
    // 14 and -1 lie just outside the valid range of 0 to 13, so the lookup has to check both ends
    // before it uses the number.
    QCOMPARE(InteractionUpdateCodec::kindToString(InteractionUpdate::Kind(14)), QStringLiteral("unknown"));
    QCOMPARE(InteractionUpdateCodec::kindToString(InteractionUpdate::Kind(-1)), QStringLiteral("unknown"));
    // A kind without its own name would come back as Unknown and fail here. A newly added kind
    // must extend this bound and move the out-of-range value above.
    for (int k = 0; k <= 13; ++k)
        QCOMPARE(int(InteractionUpdateCodec::kindFromString(InteractionUpdateCodec::kindToString(InteractionUpdate::Kind(k)))), k);
}

void TestInteractionUpdate::defaultUpdateWritesTwoKeys()
{
    // An update that was never filled in writes its type and tool_ok, which defaults to true.
    // Other empty fields are left out.
    QCOMPARE(InteractionUpdateCodec::toJson(InteractionUpdate()), obj(R"({"type":"unknown","tool_ok":true})"));
    InteractionUpdate tokens;
    tokens.kind = InteractionUpdate::TokenDelta;
    tokens.outputTokens = 4;
    // For this kind both counts are written, even the input count of 0, although a default update
    // has neither key.
    QCOMPARE(InteractionUpdateCodec::toJson(tokens),
             obj(R"({"type":"token_delta","tool_ok":true,"input_tokens":0,"output_tokens":4})"));
}

void TestInteractionUpdate::rawKeysTravelThrough()
{
    // Reading keeps the original object beside the typed fields. Writing starts from those keys
    // and lets the typed fields override them, so "trace" survives while the type and text show
    // the values set afterwards.
    InteractionUpdate u = InteractionUpdateCodec::fromJson(obj(R"({"type":"heartbeat","trace":"t-1","text":"x"})"));
    u.kind = InteractionUpdate::TextDelta;
    u.text = QStringLiteral("y");
    const QJsonObject out = InteractionUpdateCodec::toJson(u);
    QCOMPARE(out.value(QStringLiteral("type")).toString(), QStringLiteral("text_delta"));
    QCOMPARE(out.value(QStringLiteral("trace")).toString(), QStringLiteral("t-1"));
    QCOMPARE(out.value(QStringLiteral("text")).toString(), QStringLiteral("y"));
}

void TestInteractionUpdate::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("errorCode");
    QTest::addColumn<QString>("errorMessage");
    // Expected arguments are given as JSON text and compared after parsing, so spacing and key
    // order do not matter. An empty object means that no arguments were found.
    QTest::addColumn<QByteArray>("arguments");

    // There is no type key here: the single key "error" names the kind, and its object holds the
    // fields to read.
    QTest::newRow("wrapped error object") << QByteArray(R"({"error":{"error_code":"e1","message":"bad"}})")
                                          << int(InteractionUpdate::Error) << QString() << QStringLiteral("e1")
                                          << QStringLiteral("bad") << QByteArray("{}");
    // The wrapper key still names the kind, but true has no fields inside, so the text is taken
    // from the object around it.
    QTest::newRow("wrapper holding true reads the outer object")
        << QByteArray(R"({"heartbeat":true,"text":"outer"})") << int(InteractionUpdate::Heartbeat)
        << QStringLiteral("outer") << QString() << QString() << QByteArray("{}");
    QTest::newRow("delta stands in for a missing text") << QByteArray(R"({"type":"text_delta","delta":"d"})")
                                                        << int(InteractionUpdate::TextDelta) << QStringLiteral("d")
                                                        << QString() << QString() << QByteArray("{}");
    // What counts is whether the text key is present, not whether it has content: an explicit
    // empty text blocks the fallback that the row above relies on.
    QTest::newRow("empty text keeps the delta out") << QByteArray(R"({"type":"text_delta","text":"","delta":"d"})")
                                                    << int(InteractionUpdate::TextDelta) << QString() << QString()
                                                    << QString() << QByteArray("{}");
    // Arguments made up of blanks count as missing, so the input object is used instead.
    QTest::newRow("blank arguments fall back to input")
        << QByteArray(R"({"type":"tool_call_started","arguments":"  ","input":{"path":"a"}})")
        << int(InteractionUpdate::ToolCallStarted) << QString() << QString() << QString()
        << QByteArray(R"({"path":"a"})");
    // Three steps show here: the string is parsed as JSON, the "raw" key is discarded, and the
    // object under "input" takes the place of its wrapper, leaving just the path.
    QTest::newRow("arguments as JSON text are decoded and unwrapped")
        << QByteArray(R"({"type":"tool_call_started","arguments":"{\"input\":{\"path\":\"b\"},\"raw\":\"x\"}"})")
        << int(InteractionUpdate::ToolCallStarted) << QString() << QString() << QString()
        << QByteArray(R"({"path":"b"})");
    // Values of the wrong type are not converted: the number 3 does not become the text "3", and
    // "no" does not turn tool_ok off.
    QTest::newRow("wrong types read empty") << QByteArray(R"({"type":7,"text":3,"tool_ok":"no","error_code":1})")
                                            << int(InteractionUpdate::Unknown) << QString() << QString() << QString()
                                            << QByteArray("{}");
}

void TestInteractionUpdate::fromJson()
{
    QFETCH(QByteArray, json);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, errorCode);
    QFETCH(QString, errorMessage);
    QFETCH(QByteArray, arguments);
    const InteractionUpdate u = InteractionUpdateCodec::fromJson(QJsonDocument::fromJson(json).object());
    QCOMPARE(int(u.kind), kind);
    QCOMPARE(u.text, text);
    QCOMPARE(u.errorCode, errorCode);
    QCOMPARE(u.errorMessage, errorMessage);
    QCOMPARE(u.arguments, QJsonDocument::fromJson(arguments).object());
    // This holds for every row because none of them sends a boolean false; the flag keeps its
    // default of true unless told otherwise.
    QVERIFY(u.toolOk);
}

void TestInteractionUpdate::ndjsonLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    // The "data:" prefix and the line ending are stripped, and the [DONE] marker that closes such
    // a stream becomes a regular end of turn.
    QTest::newRow("sse done") << QByteArray("data: [DONE]\r\n") << int(InteractionUpdate::TurnEnded);
    QTest::newRow("sse object") << QByteArray("data: {\"type\":\"heartbeat\"}") << int(InteractionUpdate::Heartbeat);
    QTest::newRow("blank line") << QByteArray("   \n") << int(InteractionUpdate::Unknown);
    // A line cut off in the middle of an object gives an Unknown update instead of an error. The
    // array in the next row is valid JSON but gets the same result, because an update has to be an
    // object.
    QTest::newRow("invalid json") << QByteArray("{\"type\":") << int(InteractionUpdate::Unknown);
    QTest::newRow("array") << QByteArray("[1,2]") << int(InteractionUpdate::Unknown);
}

void TestInteractionUpdate::ndjsonLines()
{
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    const InteractionUpdate u = InteractionUpdateCodec::fromNdjsonLine(line);
    QCOMPARE(int(u.kind), kind);
    // Only the heartbeat line holds a JSON object to keep. In the other rows, including the end
    // marker, there is nothing to carry over into raw.
    if (kind != InteractionUpdate::Heartbeat)
        QVERIFY(u.raw.isEmpty());
}

void TestInteractionUpdate::openAiCompletion()
{
    // The second call has empty arguments in its function and the real ones in "input" beside it,
    // so it exercises the fallback. The second choice is there to be skipped.
    const QList<InteractionUpdate> updates = InteractionUpdateCodec::fromOpenAiCompletion(obj(R"({
        "choices":[{"message":{"content":"hi","tool_calls":[
            {"id":"c1","function":{"name":"Read","arguments":"{\"path\":\"x\"}"}},
            {"id":"c2","function":{"name":"Grep","arguments":""},"input":{"pattern":"p"}}]}},
            {"message":{"content":"ignored"}}],
        "usage":{"prompt_tokens":12,"completion_tokens":3}})"));
    // One text, two tool calls, one token count and the end of the turn make five. A sixth update
    // would mean that the second choice was read too.
    QCOMPARE(updates.size(), 5);
    QCOMPARE(int(updates.at(0).kind), int(InteractionUpdate::TextDelta));
    QCOMPARE(updates.at(0).text, QStringLiteral("hi"));
    QCOMPARE(updates.at(1).toolName, QStringLiteral("Read"));
    QCOMPARE(updates.at(1).arguments, obj(R"({"path":"x"})"));
    QCOMPARE(updates.at(2).toolCallId, QStringLiteral("c2"));
    QCOMPARE(updates.at(2).arguments, obj(R"({"pattern":"p"})"));
    QCOMPARE(updates.at(3).inputTokens, 12);
    QCOMPARE(updates.at(3).outputTokens, 3);
    QCOMPARE(int(updates.at(4).kind), int(InteractionUpdate::TurnEnded));
}

void TestInteractionUpdate::emptyCompletion()
{
    const QList<InteractionUpdate> updates = InteractionUpdateCodec::fromOpenAiCompletion(obj(R"({"id":"x"})"));
    // A completion without choices still ends the turn: the error comes first and the end follows,
    // so a consumer waiting for the end is not left hanging.
    QCOMPARE(updates.size(), 2);
    QCOMPARE(updates.at(0).errorCode, QStringLiteral("empty_completion"));
    QCOMPARE(updates.at(0).errorMessage, QStringLiteral("No choices in completion"));
    QCOMPARE(int(updates.at(1).kind), int(InteractionUpdate::TurnEnded));
}

void TestInteractionUpdate::functionArguments()
{
    // The first parameter is the call and the second its function object. Blank arguments in the
    // function do not count, so the call's input is returned.
    QCOMPARE(ToolArguments::functionArgumentsValue(obj(R"({"input":{"a":1}})"), obj(R"({"arguments":" "})")),
             QJsonValue(obj(R"({"a":1})")));
    // The empty input object in the function is passed over in favour of the call's parameters,
    // and the value may be an array as well as an object.
    QCOMPARE(ToolArguments::functionArgumentsValue(obj(R"({"parameters":[1]})"), obj(R"({"input":{}})")),
             QJsonValue(QJsonArray{1}));
    // With nothing usable in either object the result is an empty string, not null or undefined,
    // and QJsonValue treats these as different.
    const QJsonValue none = ToolArguments::functionArgumentsValue(obj("{}"), obj(R"({"arguments":""})"));
    QCOMPARE(none, QJsonValue(QString()));
}

void TestInteractionUpdate::canonicalize_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("one wrapper") << QByteArray(R"({"arguments":{"path":"a"}})") << QByteArray(R"({"path":"a"})");
    QTest::newRow("wrapper in a wrapper") << QByteArray(R"({"arguments":{"input":{"path":"a"}}})")
                                          << QByteArray(R"({"path":"a"})");
    // Unwrapping stops after two levels. "arguments" and "input" are removed, and "parameters"
    // stays as an ordinary key even though it could be a wrapper itself.
    QTest::newRow("third level stays") << QByteArray(R"({"arguments":{"input":{"parameters":{"path":"a"}}}})")
                                       << QByteArray(R"({"parameters":{"path":"a"}})");
    // These keys are removed wherever the object came from, so a tool must not use the same names
    // for its own arguments.
    QTest::newRow("bookkeeping keys dropped") << QByteArray(R"({"path":"a","raw":"r","_partial":"p","_partial_field":"f"})")
                                              << QByteArray(R"({"path":"a"})");
}

void TestInteractionUpdate::canonicalize()
{
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);
    QCOMPARE(ToolArguments::canonicalize(QJsonDocument::fromJson(in).object()), QJsonDocument::fromJson(out).object());
}

void TestInteractionUpdate::clientRequest()
{
    ModelRequest request;
    // The values are positional: role, content, tool call id, tool calls and reasoning text. The
    // three messages form one exchange in which the tool result refers back to call "c1".
    request.messages = {{QStringLiteral("user"), QStringLiteral("hi"), {}, {}, QStringLiteral("secret thoughts")},
                        {QStringLiteral("assistant"), QString(), {}, {{QStringLiteral("c1"), QStringLiteral("Read"), obj(R"({"path":"a"})")}}, {}},
                        {QStringLiteral("tool"), QStringLiteral("body"), QStringLiteral("c1"), {}, {}}};
    request.allowedTools = {QStringLiteral("Read")};
    request.maxIterations = 9;
    // Effort names are normalised on the way out: this spelling must become "xhigh" in the body.
    request.effort = QStringLiteral("Extra-High");
    request.optimizeFor = QStringLiteral("intelligence");
    const QJsonObject body = InteractionUpdateCodec::clientRequestFromModel(request, QStringLiteral("auto"));
    QCOMPARE(body.value(QStringLiteral("protocol")).toString(), QStringLiteral("agent.v1"));
    QCOMPARE(body.value(QStringLiteral("model")).toString(), QStringLiteral("auto"));
    QVERIFY(body.value(QStringLiteral("auto")).toBool());
    QCOMPARE(body.value(QStringLiteral("optimize_for")).toString(), QStringLiteral("intelligence"));
    QCOMPARE(body.value(QStringLiteral("effort")).toString(), QStringLiteral("xhigh"));
    QCOMPARE(body.value(QStringLiteral("max_iterations")).toInt(), 9);
    const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
    QCOMPARE(messages.size(), 3);
    QVERIFY(!messages.at(0).toObject().contains(QStringLiteral("reasoning_content")));
    // Besides the missing key, the whole serialised body is searched, so reasoning text that
    // slipped in under some other key would fail as well.
    QVERIFY(!QJsonDocument(body).toJson().contains("secret thoughts"));
    QCOMPARE(messages.at(1).toObject().value(QStringLiteral("tool_calls")).toArray().at(0).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("Read"));
    QCOMPARE(messages.at(2).toObject().value(QStringLiteral("tool_call_id")).toString(), QStringLiteral("c1"));

    // With a model chosen, the auto flag and the optimisation hint both disappear, even though
    // optimizeFor is still set on the request. The hint goes out only together with automatic
    // selection.
    request.selectedModel = QStringLiteral("m-two");
    const QJsonObject chosen = InteractionUpdateCodec::clientRequestFromModel(request, QStringLiteral("m-two"));
    QVERIFY(!chosen.contains(QStringLiteral("auto")));
    QVERIFY(!chosen.contains(QStringLiteral("optimize_for")));
}

// The meta-object code for the class in this file is included below and must come after the class
// declaration.
VORLEX_TEST_MAIN(TestInteractionUpdate)
#include "tst_interactionupdate.moc"
