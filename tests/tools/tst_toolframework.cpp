/*
 * Checks the records, schema validator, model-facing result text and metrics of the tool layer
 * through Qt Test. Table-driven tests come as pairs: a slot ending in _data fills rows, and the
 * slot without that suffix runs once per row and reads the columns with QFETCH or QTEST. The tests
 * share no fixture; they build their own contexts, results and metrics, so the slots can run alone
 * or in a different order. JSON inputs are written as text and go through the small parse helpers
 * at the top. The size tests work from the budget constants in ToolResultText instead of fixed
 * numbers, so they follow a change of those limits.
 */
#include "core/tools/tooldefinition.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolmetrics.h"
#include "core/tools/toolresult.h"
#include "core/tools/toolresulttext.h"
#include "tests/support/testenv.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QTest>

namespace {
// Text that fails to parse, or whose root is an array, comes back as an empty object. A typo in a
// literal therefore shows up as a comparison with {} and not as a parse error.
QJsonObject obj(const char *json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json));
    return doc.object();
}

// The text is wrapped in brackets because a bare scalar is not accepted as a document root by
// every Qt version. "3" is parsed as [3] and element 0 is returned; text that breaks the array
// gives an undefined value.
QJsonValue val(const QString &json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json.toUtf8() + "]").array().at(0);
}

// Plain or broken text gives an empty object, so a key looked up in it is undefined and the
// caller's comparison fails there.
QJsonObject parseText(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    return doc.object();
}

ToolResult okWithData(const QJsonObject &data)
{
    return ToolResult::success(data);
}
}

// Qt Test finds the tests by listing the private slots through the meta object. A new test has to
// be declared in this section, and a table has to carry the exact name of its test plus _data, or
// the rows are not connected to it.
class TestToolFramework : public QObject {
    Q_OBJECT
private slots:
    // Records
    void lifecycleText_data();
    void lifecycleText();
    void deadlineArithmetic();
    void abortPoll_data();
    void abortPoll();
    void abortPollWithoutResultWritesNothing();
    void failureCategories_data();
    void failureCategories();
    void failureDetailsReachData();
    void makeToolErrorInfersFromCodeOnly();
    void syncErrorFields();
    void errorAndMetadataJson();
    void definitionJsonAndFunctionForm();
    void flagsAndStrings_data();
    void flagsAndStrings();
    void stringValueSkipsBlanks();
    void nameFolding();
    void blockReasonNormalised();

    // Schemas
    void builders();
    void validation_data();
    void validation();

    // Result text
    void resultText_data();
    void resultText();
    void successTextWinsOverData();
    void finishedPayloadMatchesResult();
    void budgetEdgeIsByteExact();
    void previewCutInsideCharacter();
    void oversizedTextsObeyBudget_data();
    void oversizedTextsObeyBudget();
    void oversizedPlainTextObeysBudget();
    void autoReviewTexts();
    void hiddenBlockAndApprovalAsk();
    void nativeCard_data();
    void nativeCard();

    // Metrics
    void freshMetrics();
    void metricsCounting();
    void metricsFromManyThreads();
};

void TestToolFramework::lifecycleText_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("created") << 0 << "created";
    QTest::newRow("checking permission") << 2 << "checking_permission";
    QTest::newRow("cancelling") << 4 << "cancelling";
    QTest::newRow("timed out") << 8 << "timed_out";
    // 9 and -1 lie on either side of the valid values, and both are expected to fall back to the
    // text for 0 instead of giving an empty string.
    QTest::newRow("nine is out of range") << 9 << "created";
    QTest::newRow("negative is out of range") << -1 << "created";
}

void TestToolFramework::lifecycleText()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    // The column holds an int and is cast here so that the table can also carry numbers which name
    // no enumerator.
    QCOMPARE(toolLifecycleToString(ToolLifecycle(value)), text);
}

void TestToolFramework::deadlineArithmetic()
{
    ToolExecutionContext ctx;
    // With no deadline set the remaining time is -1, which is also what a deadline missed by one
    // millisecond can give. Callers have to ask isTimedOut() to tell the two apart.
    QCOMPARE(ctx.remainingMs(), -1);
    QVERIFY(!ctx.isTimedOut());

    // The remaining time goes below zero and is not clamped: five seconds past gives -5000 or
    // less, because the clock moves on between this line and the check.
    ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() - 5000;
    QVERIFY(ctx.remainingMs() <= -5000);
    QVERIFY(ctx.isTimedOut());

    // A deadline equal to the current millisecond already counts as passed. Both clock reads often
    // fall in the same millisecond, so a strict comparison would make this check fail now and
    // then.
    ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(ctx.isTimedOut());

    // An hour of margin keeps the check true even when the test machine stalls between the two
    // lines.
    ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
    QVERIFY(!ctx.isTimedOut());
    QVERIFY(ctx.remainingMs() > 0);
}

void TestToolFramework::abortPoll_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<bool>("pastDeadline");
    QTest::addColumn<bool>("aborts");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("lifecycle");
    QTest::addColumn<bool>("retryable");
    // When nothing asks for an abort the result has to stay as constructed: status 200, empty
    // code, lifecycle Created.
    QTest::newRow("neither") << false << false << false << 200 << "" << int(ToolLifecycle::Created) << false;
    // A cancelled call is reported as not retryable, while a missed deadline in the next row is
    // retryable.
    QTest::newRow("cancelled") << true << false << true << 499 << "cancelled" << int(ToolLifecycle::Cancelled)
                               << false;
    QTest::newRow("past deadline") << false << true << true << 408 << "timed_out" << int(ToolLifecycle::TimedOut)
                                   << true;
    // With both conditions true the result carries 499 and "cancelled", not 408, and it is not
    // retryable. This fixes the order in which the two conditions are judged.
    QTest::newRow("cancellation wins over deadline")
        << true << true << true << 499 << "cancelled" << int(ToolLifecycle::Cancelled) << false;
}

void TestToolFramework::abortPoll()
{
    QFETCH(bool, cancelled);
    QFETCH(bool, pastDeadline);
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    if (cancelled)
        ctx.cancelToken->requestCancel();
    if (pastDeadline)
        ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() - 1;

    ToolResult result;
    // This call has to come first, because it fills the result that the checks below read. QTEST
    // compares with the named column of the current row.
    QTEST(toolShouldAbort(ctx, &result), "aborts");
    QTEST(result.status, "status");
    QTEST(result.errorCode, "code");
    QTEST(int(result.metadata.lifecycle), "lifecycle");
    QTEST(result.error.retryable, "retryable");
    QCOMPARE(result.metadata.cancelled, cancelled);
    // The two metadata flags exclude each other. In the row with both conditions, cancelled is
    // true and timedOut stays false although the deadline has passed.
    QCOMPARE(result.metadata.timedOut, pastDeadline && !cancelled);
}

// A caller may pass a null result when it needs just the yes or no. The same context answers no
// and then yes, so the token is read afresh on each poll and not remembered from the first.
void TestToolFramework::abortPollWithoutResultWritesNothing()
{
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    QVERIFY(!toolShouldAbort(ctx, nullptr));
    ctx.cancelToken->requestCancel();
    QVERIFY(toolShouldAbort(ctx, nullptr));
}

// With the status held at 500 the category still changes from row to row, so the error code
// decides there. The ending of a code is not enough: text_not_found with 400 is a validation
// error, while patch_context_not_found with 500 is not_found. Codes that match nothing, and the
// empty code, end as "execution".
void TestToolFramework::failureCategories_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("category");
    QTest::addColumn<int>("lifecycle");
    QTest::addColumn<bool>("retryable");
    const int failed = int(ToolLifecycle::Failed);
    QTest::newRow("404 invalid_path is not_found") << 404 << "invalid_path" << "not_found" << failed << false;
    QTest::newRow("400 text_not_found is validation") << 400 << "text_not_found" << "validation" << failed << false;
    QTest::newRow("500 lsp_unavailable") << 500 << "lsp_unavailable" << "unavailable" << failed << false;
    QTest::newRow("500 empty code") << 500 << "" << "execution" << failed << false;
    QTest::newRow("403 permission_ prefix") << 403 << "permission_whatever" << "permission" << failed << false;
    // timed_out and cancelled also set their own lifecycle instead of Failed, even under a plain
    // 500. Of the rows in this table, timed_out is the one that may be retried.
    QTest::newRow("500 timed_out") << 500 << "timed_out" << "timeout" << int(ToolLifecycle::TimedOut) << true;
    QTest::newRow("500 cancelled") << 500 << "cancelled" << "cancelled" << int(ToolLifecycle::Cancelled) << false;
    QTest::newRow("500 path_outside_workspace") << 500 << "path_outside_workspace" << "validation" << failed
                                                << false;
    QTest::newRow("500 patch_context_not_found") << 500 << "patch_context_not_found" << "not_found" << failed
                                                 << false;
    QTest::newRow("500 unknown code") << 500 << "boom" << "execution" << failed << false;
}

void TestToolFramework::failureCategories()
{
    // The category, lifecycle and retry flag are not passed in. fail() has to derive them from the
    // status and code, and it must keep the status, code and message as given.
    QFETCH(int, status);
    QFETCH(QString, code);
    const ToolResult r = ToolResult::fail(status, code, QStringLiteral("m"));
    QVERIFY(!r.ok);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(r.errorMessage, QStringLiteral("m"));
    QTEST(r.error.category, "category");
    QTEST(int(r.metadata.lifecycle), "lifecycle");
    QTEST(r.error.retryable, "retryable");
}

void TestToolFramework::failureDetailsReachData()
{
    // The empty third argument leaves the category to be worked out from the code. The details
    // given here must turn up in the data of the result, because that is where the path is read
    // back.
    const ToolError e = makeToolError(QStringLiteral("file_not_found"), QStringLiteral("gone"), {},
                                      QJsonObject{{QStringLiteral("path"), QStringLiteral("a/b.txt")}});
    const ToolResult r = ToolResult::fail(404, e);
    QCOMPARE(r.data.value(QStringLiteral("path")).toString(), QStringLiteral("a/b.txt"));
    QCOMPARE(r.error.category, QStringLiteral("not_found"));
}

// No status is available here, so the code has to be enough: missing_field gives validation and an
// unknown code gives execution. A category passed explicitly wins over the inferred one.
void TestToolFramework::makeToolErrorInfersFromCodeOnly()
{
    QCOMPARE(makeToolError(QStringLiteral("missing_field"), {}).category, QStringLiteral("validation"));
    QCOMPARE(makeToolError(QStringLiteral("no_row_names_me"), {}).category, QStringLiteral("execution"));
    QCOMPARE(makeToolError(QStringLiteral("x"), {}, QStringLiteral("custom")).category, QStringLiteral("custom"));
}

// Error information is held twice, in the error record and in the flat errorCode and errorMessage.
// The three blocks cover the three cases: success clears both, a lone flat code builds the record,
// and a lone record fills the flat fields.
void TestToolFramework::syncErrorFields()
{
    ToolResult good = ToolResult::success({});
    // Stale values are planted in both places, so a sync that clears just one side fails. The
    // message is checked apart from isEmpty() so that leftover text is noticed too.
    good.error = makeToolError(QStringLiteral("stale"), QStringLiteral("old"));
    good.errorCode = QStringLiteral("stale");
    good.errorMessage = QStringLiteral("old");
    good.syncErrorFields();
    QVERIFY(good.error.isEmpty());
    QVERIFY(good.error.message.isEmpty());
    QVERIFY(good.errorCode.isEmpty());
    QVERIFY(good.errorMessage.isEmpty());

    ToolResult bad;
    bad.status = 500;
    // Setting the flat code alone must be enough for the record to gain a code and also an
    // inferred category.
    bad.errorCode = QStringLiteral("file_not_found");
    bad.syncErrorFields();
    QCOMPARE(bad.error.code, QStringLiteral("file_not_found"));
    QCOMPARE(bad.error.category, QStringLiteral("not_found"));

    ToolResult fromError;
    fromError.error = makeToolError(QStringLiteral("invalid_path"), QStringLiteral("bad path"));
    fromError.syncErrorFields();
    QCOMPARE(fromError.errorCode, QStringLiteral("invalid_path"));
    QCOMPARE(fromError.errorMessage, QStringLiteral("bad path"));
}

void TestToolFramework::errorAndMetadataJson()
{
    // The key count pins the shape of the JSON, so a key added or dropped in toJson() has to be
    // matched here on purpose.
    QCOMPARE(makeToolError(QStringLiteral("c"), QStringLiteral("m")).toJson().size(), 4);
    const ToolError withDetails = makeToolError(QStringLiteral("c"), QStringLiteral("m"), {},
                                                QJsonObject{{QStringLiteral("path"), QStringLiteral("p")}});
    QCOMPARE(withDetails.toJson().value(QStringLiteral("details")).toObject().value(QStringLiteral("path")),
             QJsonValue(QStringLiteral("p")));

    ToolMetadata m;
    m.lifecycle = ToolLifecycle::TimedOut;
    m.durationMs = 12;
    const QJsonObject json = m.toJson();
    // QJsonObject::keys() returns the keys sorted, so the expected list has to be alphabetical. A
    // new metadata field goes in at its sorted place, not at the end.
    QCOMPARE(json.keys(), (QStringList{"cancelled", "duration_ms", "input_bytes", "lifecycle", "output_bytes",
                                       "request_id", "timed_out", "tool", "truncated", "version"}));
    QCOMPARE(json.value(QStringLiteral("lifecycle")).toString(), QStringLiteral("timed_out"));
    QCOMPARE(json.value(QStringLiteral("duration_ms")).toInt(), 12);
}

void TestToolFramework::definitionJsonAndFunctionForm()
{
    ToolDefinition def;
    def.name = QStringLiteral("Read");
    // Pins the number of keys for a definition with nothing but a name set. The next check fixes
    // the default timeout at 30000 ms.
    QCOMPARE(def.toJson().size(), 11);
    QCOMPARE(def.toJson().value(QStringLiteral("default_timeout_ms")).toInt(), 30000);

    const QJsonObject fn = def.openaiFunction();
    QCOMPARE(fn.value(QStringLiteral("type")).toString(), QStringLiteral("function"));
    const QJsonObject inner = fn.value(QStringLiteral("function")).toObject();
    // The description must be present as a string even when none was set. A missing key would give
    // an undefined value, which does not equal a string value.
    QCOMPARE(inner.value(QStringLiteral("description")), QJsonValue(QString()));
    // A definition without an input schema is still given a parameters object, one that accepts
    // any object. Once a schema is set, as below, it is passed through unchanged.
    QCOMPARE(inner.value(QStringLiteral("parameters")).toObject(),
             obj(R"({"type":"object","additionalProperties":true})"));

    def.inputSchema = ToolJsonSchema::objectSchema({}, {QStringLiteral("path")});
    QCOMPARE(def.openaiFunction().value(QStringLiteral("function")).toObject().value(QStringLiteral("parameters")),
             QJsonValue(def.inputSchema));
}

// Strings are trimmed and compared without regard to case, so "  YeS " counts as yes. The accepted
// words are few: "on" and "2" are false although the number -1, being nonzero, is true. Null,
// arrays and an absent key are false.
void TestToolFramework::flagsAndStrings_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("expected");
    QTest::newRow("yes with blanks and capitals") << R"({"f":"  YeS "})" << true;
    QTest::newRow("word on") << R"({"f":"on"})" << false;
    QTest::newRow("digit string 1") << R"({"f":"1"})" << true;
    QTest::newRow("digit string 2") << R"({"f":"2"})" << false;
    QTest::newRow("number 0") << R"({"f":0})" << false;
    QTest::newRow("number -1") << R"({"f":-1})" << true;
    QTest::newRow("true") << R"({"f":true})" << true;
    QTest::newRow("null") << R"({"f":null})" << false;
    QTest::newRow("array") << R"({"f":[1]})" << false;
    QTest::newRow("absent") << R"({})" << false;
}

void TestToolFramework::flagsAndStrings()
{
    QFETCH(QString, json);
    QTEST(jsonFlagTrue(obj(json.toUtf8().constData()), QStringLiteral("f")), "expected");
}

void TestToolFramework::stringValueSkipsBlanks()
{
    const QJsonObject o = obj(R"({"a":"   ","b":"  word  ","c":"later","n":3})");
    // Keys are tried in the order given. "a" holds just blanks and is skipped, "b" gives "word"
    // after trimming, and "later" under "c" is not reached.
    QCOMPARE(jsonStringValue(o, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}),
             QStringLiteral("word"));
    // A number is not turned into text: 3 under "n" gives an empty string.
    QCOMPARE(jsonStringValue(o, {QStringLiteral("n")}), QString());
    // With a list of keys, a false value does not end the search: "no" under x is passed over and
    // "true" under y decides.
    QVERIFY(jsonFlagTrue(obj(R"({"x":"no","y":"true"})"), QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    QVERIFY(isHostUserApproved(obj(R"({"_host_user_approved":"yes"})")));
}

void TestToolFramework::nameFolding()
{
    // Folding lowers the case and drops underscores, hyphens and dots, so Read_File-v1.x becomes
    // readfilev1x.
    QCOMPARE(foldToolName(QStringLiteral("Read_File-v1.x")), QStringLiteral("readfilev1x"));
    QVERIFY(toolNamesEquivalent(QStringLiteral("str_replace"), QStringLiteral("StrReplace")));
    // The folded names must match in full; a shared beginning such as Read and Reader is not
    // enough.
    QVERIFY(!toolNamesEquivalent(QStringLiteral("Read"), QStringLiteral("Reader")));
    // The list entries are folded as well as the name: apply-patch and ApplyPatch both become
    // applypatch. An empty list matches nothing.
    QVERIFY(toolNameInList({QStringLiteral("Shell"), QStringLiteral("apply-patch")}, QStringLiteral("ApplyPatch")));
    QVERIFY(!toolNameInList({}, QStringLiteral("Shell")));
}

void TestToolFramework::blockReasonNormalised()
{
    // The prefix is removed whatever its case, only the first line is kept, and the blanks around
    // the rest are trimmed. Text without the prefix passes through unchanged.
    QCOMPARE(normalizeSmartModeBlockReason(QStringLiteral("  REJECTED:  Sends data out \nsecond line")),
             QStringLiteral("Sends data out"));
    QCOMPARE(normalizeSmartModeBlockReason(QStringLiteral("plain")), QStringLiteral("plain"));
    QVERIFY(isSmartModeHiddenBlock(QStringLiteral("smart_mode_blocked")));
    // This test for the error code is exact about case: the capital P is enough for a no.
    QVERIFY(!isPermissionAskError(QStringLiteral("Permission_requires_ask")));
}

void TestToolFramework::builders()
{
    using namespace ToolJsonSchema;
    // An empty list of required names leaves the key out of the schema altogether, while
    // additionalProperties is written even when it is false.
    const QJsonObject o = objectSchema(QJsonObject{{QStringLiteral("a"), booleanProp({})}}, {}, false);
    QVERIFY(!o.contains(QStringLiteral("required")));
    QCOMPARE(o.value(QStringLiteral("additionalProperties")), QJsonValue(false));
    // The required names keep the order they are given in, b before a. The order matters because
    // the validator reports the first missing name in this list.
    QCOMPARE(objectSchema({}, {QStringLiteral("b"), QStringLiteral("a")}, true).value(QStringLiteral("required")),
             QJsonValue(QJsonArray{QStringLiteral("b"), QStringLiteral("a")}));
    QVERIFY(objectSchema({}).contains(QStringLiteral("properties")));

    // A limit of 0 means no limit and is not written, and neither are an empty item schema or an
    // empty description.
    QCOMPARE(arrayProp({}, {}, 0, 0), obj(R"({"type":"array"})"));
    QCOMPARE(arrayProp({}, QStringLiteral("d"), 0, 0), obj(R"({"type":"array","description":"d"})"));
    // The maximum is passed before the minimum: 32 and 1 become maxItems 32 and minItems 1.
    // Swapping the two arguments would still compile.
    QCOMPARE(arrayProp(stringProp({}), {}, 32, 1),
             obj(R"({"type":"array","items":{"type":"string"},"maxItems":32,"minItems":1})"));
    // The last argument decides whether the bounds are written. With true, 1 and 5 become minimum
    // and maximum; with false the same numbers are ignored.
    QCOMPARE(integerProp(QStringLiteral("n"), 1, 5, true),
             obj(R"({"type":"integer","description":"n","minimum":1,"maximum":5})"));
    QCOMPARE(integerProp({}, 1, 5, false), obj(R"({"type":"integer"})"));
    QCOMPARE(stringProp({}, {QStringLiteral("b"), QStringLiteral("a")}),
             obj(R"({"type":"string","enum":["b","a"]})"));
}

// Schema and value are JSON text. An empty code means the value is accepted, and an empty path
// means the error must carry no details, which is the case for faults at the root value.
void TestToolFramework::validation_data()
{
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("path");

    QTest::newRow("empty schema, string") << "{}" << R"("x")" << "" << "" << "";
    QTest::newRow("empty schema, array") << "{}" << "[1,2]" << "" << "" << "";
    QTest::newRow("empty schema, null") << "{}" << "null" << "" << "" << "";
    QTest::newRow("empty schema, object") << "{}" << R"({"a":1})" << "" << "" << "";
    // The enum is checked even without a type. true matches neither 1 nor "a", while 1.0 in the
    // next row equals the entry 1 because JSON numbers are compared by value.
    QTest::newRow("no type checks enum only") << R"({"enum":[1,"a"]})" << "true" << "invalid_enum"
                                              << "Value is not in the allowed enum" << "";
    QTest::newRow("no type, enum hit") << R"({"enum":[1,"a"]})" << "1.0" << "" << "" << "";
    QTest::newRow("integer 3") << R"({"type":"integer"})" << "3" << "" << "" << "";
    // Whether a number counts as an integer depends on its value and not on its spelling: 3.0
    // passes and 3.5 does not.
    QTest::newRow("integer 3.0") << R"({"type":"integer"})" << "3.0" << "" << "" << "";
    QTest::newRow("integer 3.5") << R"({"type":"integer"})" << "3.5" << "invalid_type"
                                 << "Expected integer, got number" << "";
    QTest::newRow("integer as string") << R"({"type":"integer"})" << R"("3")" << "invalid_type"
                                       << "Expected integer, got string" << "";
    QTest::newRow("object given array") << R"({"type":"object"})" << "[]" << "invalid_type"
                                        << "Expected object, got array" << "";
    QTest::newRow("boolean given null") << R"({"type":"boolean"})" << "null" << "invalid_type"
                                        << "Expected boolean, got null" << "";
    QTest::newRow("number given string") << R"({"type":"number"})" << R"("1")" << "invalid_type"
                                         << "Expected number, got string" << "";
    // An unknown type word is skipped instead of rejected, so such a schema accepts a value of any
    // kind.
    QTest::newRow("unknown type word checks nothing") << R"({"type":"blob"})" << "[]" << "" << "" << "";
    // An enum that is present but empty allows nothing. An enum that is not an array, as in the
    // next row, is treated as if it were absent.
    QTest::newRow("empty enum rejects all") << R"({"type":"string","enum":[]})" << R"("a")" << "invalid_enum"
                                            << "Value is not in the allowed enum" << "";
    QTest::newRow("enum that is a string is ignored") << R"({"type":"string","enum":"a"})" << R"("b")" << "" << ""
                                                      << "";
    QTest::newRow("minimum 1 rejects 0") << R"({"type":"integer","minimum":1})" << "0" << "invalid_input"
                                         << "Value is below minimum" << "";
    // Both bounds are inclusive: 1 passes a minimum of 1 and, in the next row, 100 passes a
    // maximum of 100.
    QTest::newRow("minimum 1 accepts 1") << R"({"type":"integer","minimum":1})" << "1" << "" << "" << "";
    QTest::newRow("maximum 100 accepts 100") << R"({"type":"number","maximum":100})" << "100" << "" << "" << "";
    QTest::newRow("maximum 100 rejects 101") << R"({"type":"number","maximum":100})" << "101" << "invalid_input"
                                             << "Value is above maximum" << "";
    // The bound "x" is read as 0, so -1 is below it and is rejected. A malformed bound is
    // therefore not the same as no bound.
    QTest::newRow("bound that is no number reads as 0") << R"({"type":"integer","minimum":"x"})" << "-1"
                                                        << "invalid_input" << "Value is below minimum" << "";
    // Only a positive whole number limits the length. Three elements pass with 0, -1 and 2.5, and
    // are rejected with 2.
    QTest::newRow("maxItems 0 sets no limit") << R"({"type":"array","maxItems":0})" << "[1,2,3]" << "" << "" << "";
    QTest::newRow("maxItems negative sets no limit") << R"({"type":"array","maxItems":-1})" << "[1,2,3]" << ""
                                                     << "" << "";
    QTest::newRow("maxItems 2.5 sets no limit") << R"({"type":"array","maxItems":2.5})" << "[1,2,3]" << "" << ""
                                                << "";
    QTest::newRow("maxItems 2 rejects three") << R"({"type":"array","maxItems":2})" << "[1,2,3]"
                                              << "invalid_input" << "Array exceeds maxItems" << "";
    QTest::newRow("minItems 1 rejects empty") << R"({"type":"array","minItems":1})" << "[]" << "invalid_input"
                                              << "Array is below minItems" << "";

    const char *optionsSchema = R"({"type":"object","properties":{"options":{"type":"object",
        "required":["mode"],"properties":{"mode":{"type":"string"}}}}})";
    // The path of a missing field names the absent key and not the object that lacks it: options
    // is {}, and the error points to options.mode.
    QTest::newRow("missing key below a root key") << optionsSchema << R"({"options":{}})" << "missing_field"
                                                  << "Missing required field 'mode'" << "options.mode";
    QTest::newRow("wrong type below a root key") << optionsSchema << R"({"options":{"mode":1}})" << "invalid_type"
                                                 << "Expected string, got number" << "options.mode";

    const char *filesSchema = R"({"type":"object","properties":{"files":{"type":"array","items":{"type":"object",
        "required":["path"],"properties":{"path":{"type":"string"}}}}}})";
    // Array positions in the path count from zero, so the third element is files[2]. A key inside
    // it is added after a dot, giving files[2].path.
    QTest::newRow("third element of files") << filesSchema << R"({"files":[{"path":"a"},{"path":"b"},"c"]})"
                                            << "invalid_type" << "Expected object, got string" << "files[2]";
    QTest::newRow("path key of the third element")
        << filesSchema << R"({"files":[{"path":"a"},{"path":"b"},{"path":7}]})" << "invalid_type"
        << "Expected string, got number" << "files[2].path";
    QTest::newRow("missing path of the second element") << filesSchema << R"({"files":[{"path":"a"},{}]})"
                                                        << "missing_field" << "Missing required field 'path'"
                                                        << "files[1].path";
    // At the root there is no key in front of the index, so the path is [0] without a leading dot.
    QTest::newRow("first element of a root array") << R"({"type":"array","items":{"type":"integer"}})"
                                                   << R"(["x"])" << "invalid_type" << "Expected integer, got string"
                                                   << "[0]";

    // This value has two faults, a missing "a" and a number where "c" wants a string. The missing
    // field is reported, so required names are checked before the properties are.
    QTest::newRow("required before properties")
        << R"({"type":"object","required":["a","b"],"properties":{"c":{"type":"string"}}})" << R"({"c":1})"
        << "missing_field" << "Missing required field 'a'" << "a";
    // The order of the list counts, not the alphabet: "z" is reported although "y" is missing too.
    QTest::newRow("first missing in required order")
        << R"({"type":"object","required":["z","","y"]})" << R"({})" << "missing_field"
        << "Missing required field 'z'" << "z";
    // QJsonObject keeps its keys sorted, so "a" is reported although "b" comes first in the text.
    QTest::newRow("first unknown key in key order")
        << R"({"type":"object","properties":{},"additionalProperties":false})" << R"({"b":1,"a":1})"
        << "unexpected_field" << "Unexpected field 'a'" << "a";
    QTest::newRow("additionalProperties absent lets unknown keys pass")
        << R"({"type":"object","properties":{}})" << R"({"b":1})" << "" << "" << "";
    // Only the value false closes an object. A schema in this place is not applied: the number
    // under "b" passes although the schema asks for a string.
    QTest::newRow("additionalProperties object lets unknown keys pass")
        << R"({"type":"object","additionalProperties":{"type":"string"}})" << R"({"b":1})" << "" << "" << "";
    QTest::newRow("property schema that is not an object accepts anything")
        << R"({"type":"object","properties":{"a":true}})" << R"({"a":[1]})" << "" << "" << "";
    QTest::newRow("unknown key beside a valid known one")
        << R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})"
        << R"({"a":"x","b":1})" << "unexpected_field" << "Unexpected field 'b'" << "b";
    QTest::newRow("known keys only with additionalProperties false")
        << R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}},
              "additionalProperties":false})" << R"({"a":"x","b":1})" << "" << "" << "";
    // Objects in an enum are compared by content, so {"a":2} does not match {"a":1}.
    QTest::newRow("enum of objects") << R"({"type":"object","enum":[{"a":1}]})" << R"({"a":2})" << "invalid_enum"
                                     << "Value is not in the allowed enum" << "";
}

void TestToolFramework::validation()
{
    QFETCH(QString, schema);
    QFETCH(QString, value);
    QFETCH(QString, path);
    const QJsonObject s = QJsonDocument::fromJson(schema.toUtf8()).object();
    // A mistyped schema would parse to an empty object, which accepts everything, and rows that
    // expect no error would pass without testing anything. Just the literal {} may be empty.
    QVERIFY(schema == QLatin1String("{}") || !s.isEmpty());
    const ToolError e = ToolJsonSchema::validate(s, val(value));
    QTEST(e.code, "code");
    // The schema read once answers yes exactly when validate finds nothing.
    const ToolJsonSchema::Checker checker(s);
    // An object value also goes through the overload that takes a QJsonObject, so both ways into
    // the checker have to agree with validate().
    QCOMPARE(checker.accepts(val(value)), e.isEmpty());
    if (val(value).isObject())
        QCOMPARE(checker.accepts(val(value).toObject()), e.isEmpty());
    QTEST(e.message, "message");
    if (path.isEmpty()) {
        // A fault at the root has no path to name, so the details must be empty altogether and not
        // hold a blank path.
        QVERIFY(e.details.isEmpty());
    } else {
        QCOMPARE(e.details.value(QStringLiteral("path")).toString(), path);
    }
    if (!e.isEmpty()) {
        QCOMPARE(e.category, QStringLiteral("validation"));
        QVERIFY(!e.retryable);
    }
}

// The whole text is compared, which works because the output is compact JSON with sorted keys. The
// rivode_exec part repeats ok and the error code, adds a case derived from them, and shows a path
// when the data has one.
void TestToolFramework::resultText_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("expected");

    QTest::newRow("success with empty data")
        << true << "" << "" << "{}"
        << R"({"data":{},"error_code":"","error_message":"","ok":true,"rivode_exec":{"case":"success","error_code":"","ok":true}})";
    // The case is not a copy of the code: not_found becomes file_not_found here, and
    // not_a_directory becomes not_file in the next row, where the path is taken from the "file"
    // key.
    QTest::newRow("not_found with a path")
        << false << "not_found" << "gone" << R"({"path":"a.txt"})"
        << R"({"data":{"path":"a.txt"},"error_code":"not_found","error_message":"gone","ok":false,"rivode_exec":{"case":"file_not_found","error_code":"not_found","ok":false,"path":"a.txt"}})";
    QTest::newRow("not_a_directory is not_file, file key as path")
        << false << "not_a_directory" << "m" << R"({"file":"d"})"
        << R"({"data":{"file":"d"},"error_code":"not_a_directory","error_message":"m","ok":false,"rivode_exec":{"case":"not_file","error_code":"not_a_directory","ok":false,"path":"d"}})";
    QTest::newRow("timed_out is a plain error")
        << false << "timed_out" << "slow" << "{}"
        << R"({"data":{},"error_code":"timed_out","error_message":"slow","ok":false,"rivode_exec":{"case":"error","error_code":"timed_out","ok":false}})";
    // With no error message, the text meant for the model takes its place: "why" appears as
    // error_message, as a top-level result_for_model and still inside data.
    QTest::newRow("failure text fills the empty message")
        << false << "rejected" << "" << R"({"result_for_model":"why"})"
        << R"({"data":{"result_for_model":"why"},"error_code":"rejected","error_message":"why","ok":false,"result_for_model":"why","rivode_exec":{"case":"rejected","error_code":"rejected","ok":false}})";
    // "lines" is dropped when "content" is there as well. On its own, as in the next row, it
    // stays, since removing it would leave the data empty.
    QTest::newRow("content and lines lose lines")
        << true << "" << "" << R"({"content":"c","lines":3})"
        << R"({"data":{"content":"c"},"error_code":"","error_message":"","ok":true,"rivode_exec":{"case":"success","error_code":"","ok":true}})";
    QTest::newRow("lines alone stay")
        << true << "" << "" << R"({"lines":3})"
        << R"({"data":{"lines":3},"error_code":"","error_message":"","ok":true,"rivode_exec":{"case":"success","error_code":"","ok":true}})";
    // Data marked with blob_ref is reduced to a fixed set of keys: a, b, c, d and schema
    // disappear, and overflow is added as true. The path is also copied into rivode_exec.
    QTest::newRow("spill reference keeps its own keys only")
        << true << "" << ""
        << R"({"blob_ref":true,"schema":"vorlex.tool_blob.v1","path":"p","byte_size":9,"sha256":"h","preview":"pv","hint":"ht","output_file_path":"o","a":1,"b":2,"c":3,"d":4})"
        << R"({"data":{"blob_ref":true,"byte_size":9,"hint":"ht","output_file_path":"o","overflow":true,"path":"p","preview":"pv","sha256":"h"},"error_code":"","error_message":"","ok":true,"rivode_exec":{"case":"success","error_code":"","ok":true,"path":"p"}})";
    // The marker has to be a real boolean. The string "true" is left as ordinary data and x
    // survives, unlike in jsonFlagTrue, which does accept the word.
    QTest::newRow("overflow as a string is no spill")
        << true << "" << "" << R"({"overflow":"true","x":1})"
        << R"({"data":{"overflow":"true","x":1},"error_code":"","error_message":"","ok":true,"rivode_exec":{"case":"success","error_code":"","ok":true}})";
}

void TestToolFramework::resultText()
{
    QFETCH(bool, ok);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, data);
    // The fields are set by hand and the error record is left alone, so the expected text has to
    // come from ok, errorCode, errorMessage and data.
    ToolResult r;
    r.ok = ok;
    r.errorCode = code;
    r.errorMessage = message;
    r.data = obj(data.toUtf8().constData());
    QTEST(toolResultContentForModel(r), "expected");
}

// On success the text for the model is returned as it stands, with no JSON around it. The 200000
// characters under "big" must not appear, nor cause a cut.
void TestToolFramework::successTextWinsOverData()
{
    QJsonObject data{{QStringLiteral("result_for_model"), QStringLiteral("plain text\nfor the model")},
                     {QStringLiteral("big"), QString(200000, QLatin1Char('x'))}};
    QCOMPARE(toolResultContentForModel(okWithData(data)), QStringLiteral("plain text\nfor the model"));
}

// The text can be built from a result or from the JSON payload of a finished call, and both ways
// must give the same string. The extra "tool" key must not show up in it.
void TestToolFramework::finishedPayloadMatchesResult()
{
    ToolResult r = ToolResult::fail(404, QStringLiteral("file_not_found"), QStringLiteral("nope"));
    r.data.insert(QStringLiteral("path"), QStringLiteral("x"));
    const QJsonObject payload{{QStringLiteral("ok"), r.ok},
                              {QStringLiteral("error_code"), r.errorCode},
                              {QStringLiteral("error_message"), r.errorMessage},
                              {QStringLiteral("data"), r.data},
                              {QStringLiteral("tool"), QStringLiteral("Read")}};
    QCOMPARE(toolFinishedPayloadContentForModel(payload), toolResultContentForModel(r));

    // A payload that does not say whether it succeeded is reported as failed.
    const QJsonObject noOk{{QStringLiteral("data"), QJsonObject{}}};
    QCOMPARE(parseText(toolFinishedPayloadContentForModel(noOk)).value(QStringLiteral("ok")), QJsonValue(false));
}

void TestToolFramework::budgetEdgeIsByteExact()
{
    // Returns the size of the finished text for a value of n letters. An "a" takes one byte and
    // needs no escaping, so the size is that of the empty value plus n.
    const auto sizeFor = [](qsizetype n) {
        return toolResultContentForModel(okWithData({{QStringLiteral("x"), QString(n, QLatin1Char('a'))}}))
            .toUtf8()
            .size();
    };
    const qsizetype base = sizeFor(0);
    // The number of letters that fills the budget to the last byte. If the surrounding text took
    // 120 bytes, this would be the budget minus 120.
    const qsizetype exact = ToolResultText::kWireBudgetBytes - base;

    const QString whole =
        toolResultContentForModel(okWithData({{QStringLiteral("x"), QString(exact, QLatin1Char('a'))}}));
    // A text of exactly the budget size must go out whole; the limit is inclusive.
    QCOMPARE(whole.toUtf8().size(), ToolResultText::kWireBudgetBytes);
    QCOMPARE(parseText(whole).value(QStringLiteral("data")).toObject().value(QStringLiteral("x")).toString().size(),
             exact);

    // One letter more is one byte too many, and the data is replaced by a spill record with a
    // preview.
    const QString cut =
        toolResultContentForModel(okWithData({{QStringLiteral("x"), QString(exact + 1, QLatin1Char('a'))}}));
    const QJsonObject data = parseText(cut).value(QStringLiteral("data")).toObject();
    // byte_size gives the size of the full text before the cut, surrounding JSON included, and not
    // the length of the value under x.
    QCOMPARE(data.value(QStringLiteral("byte_size")).toInteger(), ToolResultText::kWireBudgetBytes + 1);
    QCOMPARE(data.value(QStringLiteral("truncated")), QJsonValue(true));
    QCOMPARE(data.value(QStringLiteral("overflow")), QJsonValue(true));
    QCOMPARE(data.value(QStringLiteral("blob_ref")), QJsonValue(true));
    QVERIFY(data.value(QStringLiteral("hint")).toString().startsWith(QLatin1String("Tool result exceeded")));
    // The preview is the beginning of the full serialised text, not of the value, so it starts
    // with the data key. As it is all ASCII, no character is split and its size is exact.
    QCOMPARE(data.value(QStringLiteral("preview")).toString().toUtf8().size(), ToolResultText::kPreviewBytes);
    QVERIFY(data.value(QStringLiteral("preview")).toString().startsWith(QLatin1String("{\"data\":{\"x\":\"aaa")));
}

void TestToolFramework::previewCutInsideCharacter()
{
    // The prefix {"data":{"<key>":" is 13 bytes plus the key; an odd remainder splits a two-byte character.
    const QString key = QStringLiteral("kk");
    // The opening up to the key is 10 bytes, the key 2, and the quote, colon and quote after it 3,
    // so the value starts after 15 bytes.
    const qsizetype prefix = QByteArray(R"({"data":{")").size() + key.size() + 3;
    // The cut falls inside a character only while this remainder is odd. If kPreviewBytes changes
    // parity, the failure appears here with its cause; a key one letter longer or shorter restores
    // the case.
    QVERIFY((ToolResultText::kPreviewBytes - prefix) % 2 == 1);
    const QString text = toolResultContentForModel(okWithData({{key, QString(60000, QChar(0x00E9))}}));
    const QString preview =
        parseText(text).value(QStringLiteral("data")).toObject().value(QStringLiteral("preview")).toString();
    // The half character left by the cut decodes to the replacement character U+FFFD, and the one
    // before it must still be whole.
    QVERIFY(preview.endsWith(QChar(0xFFFD)));
    QCOMPARE(preview.at(preview.size() - 2), QChar(0x00E9));
}

void TestToolFramework::oversizedTextsObeyBudget_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("forModel");
    // U+0634 takes two bytes in UTF-8, so the model text is 150000 characters but 300000 bytes. A
    // limit counted in characters would miss this.
    QTest::newRow("long message and long model text")
        << QString(150000, QLatin1Char('m')) << QString(150000, QChar(0x0634));
    QTest::newRow("short message, long model text") << QStringLiteral("mmmm short") << QString(300000, QLatin1Char('t'));
    // The size has to be measured after JSON escaping. 150000 quotes become 300000 bytes, and in
    // the next row U+0001 is written as six bytes, so 100000 of them become 600000.
    QTest::newRow("quotes double when escaped") << QString(150000, QLatin1Char('"')) << QString();
    QTest::newRow("control characters grow sixfold") << QString(100000, QChar(0x0001)) << QString(90000, QChar(0x0002));
}

void TestToolFramework::oversizedTextsObeyBudget()
{
    QFETCH(QString, message);
    QFETCH(QString, forModel);
    ToolResult r = ToolResult::fail(500, QStringLiteral("boom"), message);
    if (!forModel.isEmpty())
        r.data.insert(QStringLiteral("result_for_model"), forModel);
    // Large data is added on top of the long texts, so shortening the data alone or the texts
    // alone does not bring the result within the budget in the rows where both are long.
    r.data.insert(QStringLiteral("blob"), QString(150000, QLatin1Char('b')));
    const QString text = toolResultContentForModel(r);
    QVERIFY(text.toUtf8().size() <= ToolResultText::kWireBudgetBytes);
    const QJsonObject envelope = parseText(text);
    // The texts must be shortened before the JSON is built. Cutting the finished JSON would also
    // meet the size limit, but it would no longer parse and the object would be empty here.
    QVERIFY(!envelope.isEmpty());
    QCOMPARE(envelope.value(QStringLiteral("data")).toObject().value(QStringLiteral("truncated")), QJsonValue(true));
    QCOMPARE(envelope.value(QStringLiteral("error_code")).toString(), QStringLiteral("boom"));
    const QString shownMessage = envelope.value(QStringLiteral("error_message")).toString();
    QVERIFY(shownMessage.startsWith(message.left(4)));
    // Unlike the raw preview, the message and the model text must be cut between characters, so no
    // replacement character may appear.
    QVERIFY(!shownMessage.contains(QChar(0xFFFD)));
    if (!forModel.isEmpty()) {
        const QString shownText = envelope.value(QStringLiteral("result_for_model")).toString();
        QVERIFY(shownText.startsWith(forModel.left(4)));
        QVERIFY(shownText.contains(QLatin1String("[truncated")));
        QVERIFY(!shownText.contains(QChar(0xFFFD)));
        // What is left is shared, not spent on one text alone.
        QVERIFY(shownText.size() > 1000);
    }
}

// The plain text route has no JSON around it but obeys the same budget. The beginning is kept, and
// the closing notice has to fit within the limit too.
void TestToolFramework::oversizedPlainTextObeysBudget()
{
    const QString text = toolResultContentForModel(
        okWithData({{QStringLiteral("result_for_model"), QString(200000, QLatin1Char('z'))}}));
    QVERIFY(text.toUtf8().size() <= ToolResultText::kWireBudgetBytes);
    QVERIFY(text.startsWith(QLatin1String("zzzz")));
    QVERIFY(text.endsWith(QLatin1String("budget]")));
}

void TestToolFramework::autoReviewTexts()
{
    const QString reason = QStringLiteral("uploads secrets");
    const QString bash = autoReviewBlockTextForModel(QStringLiteral("bash"), reason);
    QVERIFY(bash.startsWith(QStringLiteral("Rejected: uploads secrets\n\n<system_reminder>\nAuto-review blocked")));
    QVERIFY(bash.contains(QLatin1String("retry the exact same bash call with request_smart_mode_approval set to "
                                        "true AND smart_mode_block_reason set to")));
    // The text holds em dashes, which are not in Latin-1, so these literals are QStringLiteral
    // with an escape and not QLatin1String.
    QVERIFY(bash.contains(QStringLiteral("is NOT path (1) \u2014 that is the same unauthorized data-exposure "
                                         "crossing \u2014 so")));
    // The reason is repeated on a line of its own at the end for the model to copy.
    // wantsSmartModeNativeCard later compares the returned reason with the expected one, so the
    // wording has to survive.
    QVERIFY(bash.endsWith(QStringLiteral("Use this exact smart_mode_block_reason value:\nuploads secrets\n"
                                         "</system_reminder>")));

    // The spelling of the argument names depends on the tool: Read is told to use camelCase names,
    // while bash above gets names with underscores. An empty tool name is shown as Shell.
    const QString read = autoReviewBlockTextForModel(QStringLiteral("Read"), reason);
    QVERIFY(read.contains(QLatin1String("same Read call with requestSmartModeApproval set to true AND "
                                        "smartModeBlockReason")));
    QVERIFY(autoReviewBlockTextForModel({}, reason).contains(QLatin1String("same Shell call with request_smart")));
}

void TestToolFramework::hiddenBlockAndApprovalAsk()
{
    // The extra object given by the caller is merged into the data beside the keys the function
    // adds: interaction stays "network" while hide_from_client and result_for_model are set.
    const ToolResult hidden = autoReviewHiddenBlockResult(
        QStringLiteral("Shell"), QStringLiteral("r"), QJsonObject{{QStringLiteral("interaction"), QStringLiteral("network")}});
    QCOMPARE(hidden.status, 403);
    QCOMPARE(hidden.errorCode, QStringLiteral("smart_mode_blocked"));
    QCOMPARE(hidden.errorMessage, QStringLiteral("r"));
    QCOMPARE(hidden.error.category, QStringLiteral("permission"));
    QCOMPARE(hidden.metadata.lifecycle, ToolLifecycle::Failed);
    QCOMPARE(hidden.data.value(QStringLiteral("interaction")).toString(), QStringLiteral("network"));
    QCOMPARE(hidden.data.value(QStringLiteral("hide_from_client")), QJsonValue(true));
    QCOMPARE(hidden.data.value(QStringLiteral("result_for_model")).toString(),
             autoReviewBlockTextForModel(QStringLiteral("Shell"), QStringLiteral("r")));
    // A failed result shows its instruction text to the model as well.
    QCOMPARE(parseText(toolResultContentForModel(hidden)).value(QStringLiteral("result_for_model")).toString(),
             autoReviewBlockTextForModel(QStringLiteral("Shell"), QStringLiteral("r")));

    // A title given by the caller wins over the default "Needs approval", which the last check
    // below gets by leaving the extra object out. The permission name is copied into the data.
    const ToolResult ask = smartModeApprovalAskResult(QStringLiteral("terminal.execute"), QStringLiteral("r"),
                                                      QJsonObject{{QStringLiteral("title"), QStringLiteral("Mine")}});
    QCOMPARE(ask.errorCode, QStringLiteral("permission_requires_ask"));
    QCOMPARE(ask.data.value(QStringLiteral("title")).toString(), QStringLiteral("Mine"));
    QCOMPARE(ask.data.value(QStringLiteral("interaction")).toString(), QStringLiteral("smart_mode"));
    QCOMPARE(ask.data.value(QStringLiteral("permission")).toString(), QStringLiteral("terminal.execute"));
    QCOMPARE(smartModeApprovalAskResult(QStringLiteral("p"), QStringLiteral("r"))
                 .data.value(QStringLiteral("title"))
                 .toString(),
             QStringLiteral("Needs approval"));
}

void TestToolFramework::nativeCard_data()
{
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("expected");
    // The reason in the arguments is normalised before the comparison: the prefix and the second
    // line go, which leaves "Sends data".
    QTest::newRow("same first line after Rejected prefix")
        << R"({"request_smart_mode_approval":true,"smart_mode_block_reason":"Rejected: Sends data\nmore"})"
        << "Sends data" << true;
    QTest::newRow("camelCase keys") << R"({"requestSmartModeApproval":"yes","smartModeBlockReason":"Sends data"})"
                                    << "Sends data" << true;
    QTest::newRow("flag is the string no")
        << R"({"request_smart_mode_approval":"no","smart_mode_block_reason":"Sends data"})" << "Sends data" << false;
    // Both reasons are blank and would be equal after trimming, yet the answer must be no. Without
    // an expected reason there is nothing to approve.
    QTest::newRow("expected reason blank")
        << R"({"request_smart_mode_approval":true,"smart_mode_block_reason":""})" << "   " << false;
    QTest::newRow("different reason") << R"({"request_smart_mode_approval":true,"smart_mode_block_reason":"x"})"
                                      << "Sends data" << false;
    // Apart from the prefix, the reason is compared with regard to case, so "sends data" is not
    // "Sends data".
    QTest::newRow("case matters") << R"({"request_smart_mode_approval":true,"smart_mode_block_reason":"sends data"})"
                                  << "Sends data" << false;
}

void TestToolFramework::nativeCard()
{
    QFETCH(QString, args);
    QFETCH(QString, reason);
    QTEST(wantsSmartModeNativeCard(obj(args.toUtf8().constData()), reason), "expected");
}

void TestToolFramework::freshMetrics()
{
    ToolMetrics m;
    // The whole object is compared, so the totals must be present as 0 and by_tool as an empty
    // array before anything is recorded, with no further keys.
    QCOMPARE(m.toJson(), obj(R"({"tool_invocations_total":0,"tool_success_total":0,"tool_failure_total":0,
        "tool_timeout_total":0,"tool_cancelled_total":0,"by_tool":[]})"));
}

void TestToolFramework::metricsCounting()
{
    ToolMetrics m;
    // One call can raise two counters: a cancelled call counts as cancelled and also as a failure,
    // and a timed out one likewise.
    m.record(QStringLiteral("Read"), ToolLifecycle::Cancelled, 1);
    QCOMPARE(m.invocations(), 1);
    QCOMPARE(m.cancelled(), 1);
    QCOMPARE(m.failures(), 1);
    m.record(QStringLiteral("Read"), ToolLifecycle::TimedOut, 1);
    QCOMPARE(m.timeouts(), 1);
    QCOMPARE(m.failures(), 2);
    m.record(QStringLiteral("Read"), ToolLifecycle::Completed, 2);
    // A lifecycle other than Completed counts as a failure, even Running. This brings the failures
    // to 3 while the successes stay at 1.
    m.record(QStringLiteral("Shell"), ToolLifecycle::Running, 0);
    QCOMPARE(m.failures(), 3);
    QCOMPARE(m.successes(), 1);
    // A call with an empty name, or with a negative duration as in the next line, still counts in
    // the totals but gets no row in by_tool. That gives 6 invocations, 3 successes plus 3
    // failures, but rows for Read and Shell alone.
    m.record(QString(), ToolLifecycle::Completed, 5);
    m.record(QStringLiteral("Grep"), ToolLifecycle::Completed, -1);
    QCOMPARE(m.invocations(), 6);
    QCOMPARE(m.invocations(), m.successes() + m.failures());

    const QJsonArray byTool = m.toJson().value(QStringLiteral("by_tool")).toArray();
    QCOMPARE(byTool.size(), 2);
    for (const QJsonValue &v : byTool) {
        const QJsonObject o = v.toObject();
        // The row is found by its name, so the test does not depend on the order of by_tool.
        if (o.value(QStringLiteral("tool")).toString() == QLatin1String("Read")) {
            // 1 + 1 + 2 over three calls: the average truncates.
            QCOMPARE(o.value(QStringLiteral("count")).toInt(), 3);
            QCOMPARE(o.value(QStringLiteral("duration_ms_total")).toInt(), 4);
            QCOMPARE(o.value(QStringLiteral("duration_ms_avg")).toInt(), 1);
        } else {
            QCOMPARE(o.value(QStringLiteral("tool")).toString(), QStringLiteral("Shell"));
            QCOMPARE(o.value(QStringLiteral("duration_ms_avg")).toInt(), 0);
        }
    }

    // A total of 3 + 3 + 4 = 10 over three calls gives an average of 3, because the division drops
    // the remainder.
    ToolMetrics avg;
    for (const int d : {3, 3, 4})
        avg.record(QStringLiteral("T"), ToolLifecycle::Completed, d);
    QCOMPARE(avg.toJson().value(QStringLiteral("by_tool")).toArray().at(0).toObject(),
             obj(R"({"tool":"T","count":3,"duration_ms_total":10,"duration_ms_avg":3})"));
}

void TestToolFramework::metricsFromManyThreads()
{
    ToolMetrics m;
    QList<QThread *> threads;
    for (int t = 0; t < 4; ++t) {
        // The metrics object is captured by reference, so it has to outlive the threads. The index
        // is captured by value, as the loop variable changes while the threads run. Taking it
        // modulo 2 makes two threads share each tool name, so they compete for the same row as
        // well as for the totals.
        threads << QThread::create([&m, t] {
            for (int i = 0; i < 500; ++i)
                m.record(QStringLiteral("T%1").arg(t % 2), i % 2 ? ToolLifecycle::Completed : ToolLifecycle::Failed, 1);
        });
        threads.last()->start();
    }
    for (QThread *th : threads) {
        // The wait has to come before the delete, since a QThread must not be destroyed while
        // running, and before the totals are read, since calls may still be arriving until then.
        QVERIFY(th->wait(60000));
        delete th;
    }
    const QJsonObject json = m.toJson();
    // Four threads with 500 calls each make 2000. Odd values of i are successes, 250 per thread,
    // which gives 1000, and two threads per name give 1000 calls in each row. A lost update would
    // make one of these too small.
    QCOMPARE(json.value(QStringLiteral("tool_invocations_total")).toInt(), 2000);
    QCOMPARE(json.value(QStringLiteral("tool_success_total")).toInt(), 1000);
    for (const QJsonValue &v : json.value(QStringLiteral("by_tool")).toArray())
        QCOMPARE(v.toObject().value(QStringLiteral("count")).toInt(), 1000);
}

// The class with Q_OBJECT is defined in a source file and not in a header, so the moc output is
// included below, after the full class definition that it needs.
VORLEX_TEST_MAIN(TestToolFramework)
#include "tst_toolframework.moc"
