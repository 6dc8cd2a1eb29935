/*
 * Checks how a finished tool call is encoded as an exec client message: which result field a tool
 * kind maps to, which outcome variant is chosen inside it, and the exact bytes that follow. The
 * data slots build rows of tool kind, arguments and raw result text next to a body assembled by
 * hand from the ProtoWire encoders. The test slots pass the same input through
 * encodeExecClientMessage by way of pendingOf and compare. Field order counts, because the
 * comparison is on bytes. The last test hands two messages to protoc, so that the codec is also
 * checked against a reader other than the project's own encoders.
 */
#include "core/protocol/agentv1codec.h"
#include "core/protocol/protowire.h"
#include "tests/protocol/protoctool.h"
#include "tests/protocol/wiredescribe.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace AgentV1Codec;
using namespace ProtoWire;

namespace {

// The id 11 and the call id "call-1" are repeated as literals in results() and in the protoc text,
// so a change here must be made there too.
AgentV1PendingExec pendingOf(const QString &kind, const QJsonObject &args = {})
{
    AgentV1PendingExec p;
    p.execId = 11;
    p.toolCallId = QStringLiteral("call-1");
    p.execKind = kind;
    p.args = args;
    return p;
}

// Compact output has no whitespace, and QJsonObject keeps its keys sorted. Rows that expect the
// raw JSON back as message text can therefore build it with this same helper, whatever order the
// keys are written in.
QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The framework's result text of a successful or failed tool.
QString ok(const QJsonObject &data)
{
    return json({{QStringLiteral("ok"), true}, {QStringLiteral("data"), data}});
}

// The default message "it failed" is what the expected bodies look for wherever a variant carries
// a reason. Passing an empty message exercises the fallback text instead, as the failed Task row
// does.
QString failed(const char *code, const char *message = "it failed")
{
    return json({{QStringLiteral("ok"), false},
                 {QStringLiteral("error_code"), QString::fromUtf8(code)},
                 {QStringLiteral("error_message"), QString::fromUtf8(message)}});
}

// One-letter helpers keep the expected bodies short enough to read as nested messages. The first
// argument is the field number, and joining the returned bytes with + puts fields side by side in
// one message.
QByteArray s(int field, const QString &text)
{
    return encodeString(field, text);
}

// Decodes a plain literal as UTF-8, so the rows need no QStringLiteral around their expected
// strings.
QByteArray s(int field, const char *text)
{
    return encodeString(field, QString::fromUtf8(text));
}

// Wraps an already encoded body as a nested message, so m(1, s(1, "x")) is field 1 holding a
// message whose own field 1 is "x".
QByteArray m(int field, const QByteArray &body)
{
    return encodeMessage(field, body);
}

// The expected bodies spell out "src/a.cpp" as a literal instead of reading it from here, so both
// sides have to change together.
const QJsonObject kPathArgs{{QStringLiteral("path"), QStringLiteral("src/a.cpp")}};

} // namespace

// Qt Test runs the private slots and pairs a test with the slot of the same name plus _data, which
// supplies its rows. Renaming one of a pair without the other leaves the test with no rows to
// fetch from.
class TestAgentV1Exec : public QObject {
    Q_OBJECT
private slots:
    void resultField_data();
    void resultField();
    void results_data();
    void results();
    void plainTextIsNotSniffedIntoFailure_data();
    void plainTextIsNotSniffedIntoFailure();
    void grep_data();
    void grep();
    void protocReadsExecResults();
};

void TestAgentV1Exec::resultField_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("field");

    QTest::newRow("Shell") << QStringLiteral("Shell") << 2;
    // Kinds are matched after trimming and without regard to case, so "  sHeLl " gives 2 just as
    // "Shell" does.
    QTest::newRow("shell in other case with spaces") << QStringLiteral("  sHeLl ") << 2;
    QTest::newRow("Write") << QStringLiteral("Write") << 3;
    QTest::newRow("Delete") << QStringLiteral("Delete") << 4;
    QTest::newRow("Grep") << QStringLiteral("Grep") << 5;
    QTest::newRow("Read") << QStringLiteral("Read") << 7;
    QTest::newRow("LS") << QStringLiteral("LS") << 8;
    QTest::newRow("Ls") << QStringLiteral("Ls") << 8;
    QTest::newRow("ReadLints") << QStringLiteral("ReadLints") << 9;
    QTest::newRow("RequestContext") << QStringLiteral("RequestContext") << 10;
    QTest::newRow("WebFetch") << QStringLiteral("WebFetch") << 20;
    // Four kinds share field 11: the direct MCP call, the dynamic tool call and the two tool
    // listings. They must then also share one body layout, which the "mcp success" and "get mcp
    // tools" rows show.
    QTest::newRow("MCP") << QStringLiteral("MCP") << 11;
    QTest::newRow("CallDynamicTool") << QStringLiteral("CallDynamicTool") << 11;
    QTest::newRow("GetMcpTools") << QStringLiteral("GetMcpTools") << 11;
    QTest::newRow("GetDynamicTools") << QStringLiteral("GetDynamicTools") << 11;
    QTest::newRow("Task") << QStringLiteral("Task") << 28;
    QTest::newRow("StrReplace") << QStringLiteral("StrReplace") << 48;
    QTest::newRow("Glob") << QStringLiteral("Glob") << 51;
    QTest::newRow("ShellAllowlistPrecheck") << QStringLiteral("ShellAllowlistPrecheck") << 41;
    QTest::newRow("McpAllowlistPrecheck") << QStringLiteral("McpAllowlistPrecheck") << 42;
    QTest::newRow("WebFetchAllowlistPrecheck") << QStringLiteral("WebFetchAllowlistPrecheck") << 43;
    // A kind that merely ends in AllowlistPrecheck gets 43, the same number as the web fetch
    // precheck. Unlike the kind names, this suffix is compared with its exact case, so the next
    // row falls through to the default.
    QTest::newRow("other precheck") << QStringLiteral("FooAllowlistPrecheck") << 43;
    QTest::newRow("precheck suffix is case-sensitive") << QStringLiteral("ShellAllowlistprecheck") << 7;
    // Unknown and empty kinds fall back to 7, the field of Read, so a result is still produced for
    // them.
    QTest::newRow("Unknown") << QStringLiteral("Unknown") << 7;
    QTest::newRow("empty") << QString() << 7;
}

void TestAgentV1Exec::resultField()
{
    QFETCH(QString, kind);
    QFETCH(int, field);
    QCOMPARE(resultFieldForKind(kind), field);
}

void TestAgentV1Exec::results_data()
{
    // Each row must stream its values in this order and with exactly these types, and QFETCH in
    // results() looks the columns up by these names. The body column holds only the inside of the
    // result message; results() adds the surrounding fields.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("resultText");
    QTest::addColumn<QByteArray>("body");

    const QString twoLines = ok({{QStringLiteral("content"), QStringLiteral("a\nb")}});
    // The outer field number is the outcome: 1 for success here, other numbers for failures.
    // Inside, field 3 is the line count and field 6 the truncated flag, which is written even when
    // false.
    QTest::newRow("read two lines") << QStringLiteral("Read") << kPathArgs << twoLines
                                    << m(1, s(1, "src/a.cpp") + s(2, "a\nb") + encodeInt64(3, 2) + encodeBool(6, false));
    // A final line feed ends the last line and does not start another: "a\nb\n" counts 2 lines,
    // the same as "a\nb", while the content keeps the line feed.
    QTest::newRow("read trailing line feed")
        << QStringLiteral("Read") << kPathArgs << ok({{QStringLiteral("content"), QStringLiteral("a\nb\n")}})
        << m(1, s(1, "src/a.cpp") + s(2, "a\nb\n") + encodeInt64(3, 2) + encodeBool(6, false));
    // Empty content counts as 1 line, not 0, and the empty string is still written as field 2.
    QTest::newRow("read empty text") << QStringLiteral("Read") << kPathArgs << ok({{QStringLiteral("content"), QString()}})
                                     << m(1, s(1, "src/a.cpp") + s(2, "") + encodeInt64(3, 1) + encodeBool(6, false));
    // The error code is trimmed and lower-cased before it is matched. This variant holds the path
    // alone, so the message "it failed" is dropped.
    QTest::newRow("read code trimmed and lower-cased")
        << QStringLiteral("Read") << kPathArgs << failed("  FILE_NOT_FOUND ") << m(4, s(1, "src/a.cpp"));
    QTest::newRow("read path_not_found") << QStringLiteral("Read") << kPathArgs << failed("path_not_found") << m(4, s(1, "src/a.cpp"));
    QTest::newRow("read not_found") << QStringLiteral("Read") << kPathArgs << failed("not_found") << m(4, s(1, "src/a.cpp"));
    QTest::newRow("read not allowlisted") << QStringLiteral("Read") << kPathArgs << failed("read_not_allowlisted")
                                          << m(5, s(1, "src/a.cpp"));
    // From here the Read failures carry the message in field 2 after the path. A code with no
    // variant of its own, such as io_error, ends in the general error, field 2.
    QTest::newRow("read invalid path") << QStringLiteral("Read") << kPathArgs << failed("invalid_path")
                                       << m(6, s(1, "src/a.cpp") + s(2, "it failed"));
    QTest::newRow("read rejected") << QStringLiteral("Read") << kPathArgs << failed("rejected")
                                   << m(3, s(1, "src/a.cpp") + s(2, "it failed"));
    QTest::newRow("read other code") << QStringLiteral("Read") << kPathArgs << failed("io_error")
                                     << m(2, s(1, "src/a.cpp") + s(2, "it failed"));
    // A case inside rivode_exec acts as an error code even though ok is true: "Rejected" is
    // lower-cased and selects field 3. With no message to quote, the whole JSON text becomes the
    // reason.
    QTest::newRow("code from rivode_exec case")
        << QStringLiteral("Read") << kPathArgs
        << json({{QStringLiteral("ok"), true}, {QStringLiteral("rivode_exec"), QJsonObject{{QStringLiteral("case"), QStringLiteral("Rejected")}}}})
        << m(3, s(1, "src/a.cpp") + s(2, json({{QStringLiteral("ok"), true}, {QStringLiteral("rivode_exec"), QJsonObject{{QStringLiteral("case"), QStringLiteral("Rejected")}}}})));
    // The case "success" must not be taken for an error code, or a good read would turn into a
    // failure. The path inside rivode_exec, "/abs", also takes precedence over the path in the
    // arguments.
    QTest::newRow("success case is no code")
        << QStringLiteral("Read") << kPathArgs
        << json({{QStringLiteral("ok"), true}, {QStringLiteral("rivode_exec"), QJsonObject{{QStringLiteral("case"), QStringLiteral("success")}, {QStringLiteral("path"), QStringLiteral("/abs")}}},
                 {QStringLiteral("data"), QJsonObject{{QStringLiteral("content"), QStringLiteral("x")}}}})
        << m(1, s(1, "/abs") + s(2, "x") + encodeInt64(3, 1) + encodeBool(6, false));
    // Without a code the general error is used, and without a message the JSON text itself fills
    // the reason.
    QTest::newRow("ok false without a code")
        << QStringLiteral("Read") << kPathArgs << json({{QStringLiteral("ok"), false}}) << m(2, s(1, "src/a.cpp") + s(2, json({{QStringLiteral("ok"), false}})));
    // Only a boolean true counts as success, so the string "yes" is a failure. The reason is then
    // taken from result_for_model, here "r".
    const QString okString = json({{QStringLiteral("ok"), QStringLiteral("yes")}, {QStringLiteral("result_for_model"), QStringLiteral("r")}});
    QTest::newRow("ok as a string is a failure with no code") << QStringLiteral("Read") << kPathArgs << okString
                                                              << m(2, s(1, "src/a.cpp") + s(2, "r"));
    // A result_for_model that is present but empty still beats data.content. The body therefore
    // has empty content and 1 line, and the "x" is ignored.
    QTest::newRow("result_for_model wins even empty")
        << QStringLiteral("Read") << kPathArgs
        << json({{QStringLiteral("ok"), true}, {QStringLiteral("result_for_model"), QString()}, {QStringLiteral("data"), QJsonObject{{QStringLiteral("content"), QStringLiteral("x")}}}})
        << m(1, s(1, "src/a.cpp") + s(2, "") + encodeInt64(3, 1) + encodeBool(6, false));
    // The data object may name its path "file", and that value wins over the argument: "d.txt" is
    // expected, not "src/a.cpp".
    QTest::newRow("path from data before args")
        << QStringLiteral("Read") << kPathArgs
        << json({{QStringLiteral("ok"), true}, {QStringLiteral("data"), QJsonObject{{QStringLiteral("file"), QStringLiteral("d.txt")}, {QStringLiteral("content"), QStringLiteral("x")}}}})
        << m(1, s(1, "d.txt") + s(2, "x") + encodeInt64(3, 1) + encodeBool(6, false));
    // Only a JSON object is read as the framework's envelope. An array is valid JSON but is passed
    // on as the file's text.
    QTest::newRow("json array text is plain text")
        << QStringLiteral("Read") << kPathArgs << QStringLiteral("[1]") << m(1, s(1, "src/a.cpp") + s(2, "[1]") + encodeInt64(3, 1) + encodeBool(6, false));

    const QJsonObject shellArgs{{QStringLiteral("command"), QStringLiteral("make")},
                                {QStringLiteral("working_directory"), QStringLiteral("/w")}};
    // Success and non-zero exit share this layout and differ only in the outer field, 1 or 2.
    // Empty strings and zeros are written explicitly, so leaving one out of the encoder would
    // change the bytes and break the rows.
    const auto shellFull = [](const char *cmd, const char *cwd, qint64 exit, const char *out, const char *err) {
        return s(1, cmd) + s(2, cwd) + encodeInt64(3, exit) + s(4, "") + s(5, out) + s(6, err) + encodeInt64(7, 0);
    };
    // Text that is not JSON becomes stdout with exit code 0, while the command and the directory
    // come from the arguments.
    QTest::newRow("shell plain text") << QStringLiteral("Shell") << shellArgs << QStringLiteral("built")
                                      << m(1, shellFull("make", "/w", 0, "built", ""));
    // The exit code decides the variant, not ok: the tool reports success here, yet exit 3 moves
    // the body to field 2.
    QTest::newRow("shell non-zero exit in field 2")
        << QStringLiteral("Shell") << shellArgs
        << ok({{QStringLiteral("exit_code"), 3}, {QStringLiteral("stdout"), QStringLiteral("o")}, {QStringLiteral("stderr"), QStringLiteral("e")}})
        << m(2, shellFull("make", "/w", 3, "o", "e"));
    // Alternative spellings exitCode and output are accepted. A command or directory reported in
    // the data replaces the one from the arguments, so "make all" and "/x" are expected.
    QTest::newRow("shell exitCode and output")
        << QStringLiteral("Shell") << shellArgs
        << ok({{QStringLiteral("exitCode"), 0}, {QStringLiteral("output"), QStringLiteral("o2")},
               {QStringLiteral("working_directory"), QStringLiteral("/x")}, {QStringLiteral("command"), QStringLiteral("make all")}})
        << m(1, shellFull("make all", "/x", 0, "o2", ""));
    // An object without an ok key is not a failure, and stdout is found at the top level as well
    // as under data.
    QTest::newRow("shell top-level stdout")
        << QStringLiteral("Shell") << shellArgs << json({{QStringLiteral("stdout"), QStringLiteral("t")}})
        << m(1, shellFull("make", "/w", 0, "t", ""));
    // The timeout body reports the wait in field 3. With no block_until_ms in the arguments it is
    // 30000; the row after this one sets 5000 and expects 5000.
    QTest::newRow("shell timeout default") << QStringLiteral("Shell") << shellArgs << failed("timeout")
                                           << m(3, s(1, "make") + s(2, "/w") + encodeInt64(3, 30000));
    // A copy, so that shellArgs stays without the limit for the rows further down.
    QJsonObject withBlock = shellArgs;
    withBlock.insert(QStringLiteral("block_until_ms"), 5000);
    QTest::newRow("shell timeout from args") << QStringLiteral("Shell") << withBlock << failed("timeout")
                                             << m(3, s(1, "make") + s(2, "/w") + encodeInt64(3, 5000));
    QTest::newRow("shell rejected") << QStringLiteral("Shell") << shellArgs << failed("rejected")
                                    << m(4, s(1, "make") + s(2, "/w") + s(3, "it failed"));
    // Refused by the user on the card: the rejected case, the reason kept.
    for (const auto &[kind, body] :
         {std::pair{"Shell", m(4, s(1, "make") + s(2, "/w") + s(3, "Rejected: User rejected this tool call"))},
          std::pair{"Read", m(3, s(1, "src/a.cpp") + s(2, "Rejected: User rejected this tool call"))},
          std::pair{"Write", m(6, s(1, "src/a.cpp") + s(2, "Rejected: User rejected this tool call"))},
          std::pair{"Delete", m(6, s(1, "src/a.cpp") + s(2, "Rejected: User rejected this tool call"))}}) {
        // The code alone says permission_denied, which for Shell, Write and Delete has a variant
        // of its own (7, 3 and 4). The rejected flag under data has to be looked at first, so that
        // a refusal by the user lands in the rejected variant (4, 6 and 6) with its reason.
        const QString refused =
            json({{QStringLiteral("ok"), false},
                  {QStringLiteral("error_code"), QStringLiteral("permission_denied")},
                  {QStringLiteral("error_message"), QStringLiteral("Rejected: User rejected this tool call")},
                  {QStringLiteral("data"), QJsonObject{{QStringLiteral("rejected"), true}}}});
        // addRow formats its name, which gives the four rows distinct names. Shell needs its own
        // arguments because its body repeats the command and directory, where the other kinds
        // repeat the path.
        QTest::addRow("%s refused by the user", kind)
            << QString::fromLatin1(kind) << (QLatin1String(kind) == QLatin1String("Shell") ? shellArgs : kPathArgs)
            << refused << body;
    }
    QTest::newRow("shell spawn error") << QStringLiteral("Shell") << shellArgs << failed("spawn_error")
                                       << m(5, s(1, "make") + s(2, "/w") + s(3, "it failed"));
    // The same code as in the refusal rows above but without the rejected flag, so it stays a
    // permission failure in field 7.
    QTest::newRow("shell permission denied code") << QStringLiteral("Shell") << shellArgs << failed("permission_denied")
                                                  << m(7, s(1, "make") + s(2, "/w") + s(3, "it failed"));
    // A failure with no variant of its own is shown as a command that ran and exited with 1. The
    // message goes into stdout, field 5, and stderr stays empty.
    QTest::newRow("shell other failure exits 1") << QStringLiteral("Shell") << shellArgs << failed("boom")
                                                 << m(2, shellFull("make", "/w", 1, "it failed", ""));
    // A negative exit code is written as 0, so -9 does not reach the wire. The outer field 2 still
    // marks the failure, which means the variant must not be derived from the written number.
    QTest::newRow("shell negative exit written as 0")
        << QStringLiteral("Shell") << shellArgs
        << json({{QStringLiteral("ok"), false}, {QStringLiteral("error_code"), QStringLiteral("boom")},
                 {QStringLiteral("data"), QJsonObject{{QStringLiteral("exit_code"), -9}, {QStringLiteral("stdout"), QStringLiteral("x")}}}})
        << m(2, shellFull("make", "/w", 0, "x", ""));

    QTest::newRow("write success") << QStringLiteral("Write") << kPathArgs << QStringLiteral("ok")
                                   << m(1, s(1, "src/a.cpp") + encodeInt64(2, 1) + encodeInt64(3, 2));
    // The permission variant keeps its reason in field 4, while the rejected and general variants
    // use field 2. The no_space variant has no reason at all.
    QTest::newRow("write permission") << QStringLiteral("Write") << kPathArgs << failed("permission_denied")
                                      << m(3, s(1, "src/a.cpp") + s(4, "it failed"));
    QTest::newRow("write no space") << QStringLiteral("Write") << kPathArgs << failed("no_space") << m(4, s(1, "src/a.cpp"));
    QTest::newRow("write rejected") << QStringLiteral("Write") << kPathArgs << failed("rejected")
                                    << m(6, s(1, "src/a.cpp") + s(2, "it failed"));
    QTest::newRow("write other") << QStringLiteral("Write") << kPathArgs << failed("x") << m(5, s(1, "src/a.cpp") + s(2, "it failed"));

    // The path is written twice, in fields 1 and 2, and the tool's own text "Deleted" is not sent.
    QTest::newRow("delete success") << QStringLiteral("Delete") << kPathArgs << QStringLiteral("Deleted")
                                    << m(1, s(1, "src/a.cpp") + s(2, "src/a.cpp"));
    QTest::newRow("delete not found") << QStringLiteral("Delete") << kPathArgs << failed("not_found") << m(2, s(1, "src/a.cpp"));
    // Field 2 is the fixed word "other" here, not the message from the tool.
    QTest::newRow("delete not a file") << QStringLiteral("Delete") << kPathArgs << failed("not_file")
                                       << m(3, s(1, "src/a.cpp") + s(2, "other"));
    QTest::newRow("delete permission") << QStringLiteral("Delete") << kPathArgs << failed("permission_denied") << m(4, s(1, "src/a.cpp"));
    QTest::newRow("delete rejected") << QStringLiteral("Delete") << kPathArgs << failed("rejected")
                                     << m(6, s(1, "src/a.cpp") + s(2, "it failed"));
    QTest::newRow("delete other") << QStringLiteral("Delete") << kPathArgs << failed("x") << m(7, s(1, "src/a.cpp") + s(2, "it failed"));
    // Delete does recognise a failure in bare text: "File does not exist" selects the not-found
    // variant without any JSON or code. Read, Shell and Write treat such text as output, as the
    // rows of plainTextIsNotSniffedIntoFailure show.
    QTest::newRow("delete bare text failure") << QStringLiteral("Delete") << kPathArgs << QStringLiteral("File does not exist: src/a.cpp")
                                              << m(2, s(1, "src/a.cpp"));

    // With no path in the arguments the root becomes ".", not an empty string. The next row shows
    // target_directory accepted as another name for the path.
    QTest::newRow("ls success empty path") << QStringLiteral("LS") << QJsonObject{} << QStringLiteral("a\nb")
                                           << m(1, m(1, s(1, ".") + encodeBool(4, true) + encodeInt64(6, 0)));
    QTest::newRow("ls target directory")
        << QStringLiteral("Ls") << QJsonObject{{QStringLiteral("target_directory"), QStringLiteral("d")}} << QStringLiteral("x")
        << m(1, m(1, s(1, "d") + encodeBool(4, true) + encodeInt64(6, 0)));
    // For a listing, bare text that speaks of denied permission is a failure, and that text is
    // kept as the reason.
    QTest::newRow("ls bare permission text") << QStringLiteral("LS") << kPathArgs << QStringLiteral("Permission denied")
                                             << m(2, s(1, "src/a.cpp") + s(2, "Permission denied"));

    QTest::newRow("glob") << QStringLiteral("Glob") << QJsonObject{} << QStringLiteral("a.md") << m(1, s(1, "a.md"));
    QTest::newRow("str replace bare failure") << QStringLiteral("StrReplace") << kPathArgs
                                              << QStringLiteral("Error: file src/a.cpp does not exist") << m(2, s(1, "Error: file src/a.cpp does not exist"));
    QTest::newRow("web fetch failure") << QStringLiteral("WebFetch") << QJsonObject{} << failed("net") << m(2, s(1, "it failed"));
    QTest::newRow("read lints failure") << QStringLiteral("ReadLints") << kPathArgs << failed("x")
                                        << m(2, s(1, "src/a.cpp") + s(2, "it failed"));
    QTest::newRow("read lints success") << QStringLiteral("ReadLints") << kPathArgs << QStringLiteral("none") << m(1, s(1, "none"));

    // The text sits two messages deep, in a content item inside the success body, and is followed
    // by a flag written as false.
    QTest::newRow("mcp success") << QStringLiteral("MCP") << QJsonObject{} << QStringLiteral("done")
                                 << m(1, m(1, s(1, "done")) + encodeBool(2, false));
    // The text is present but empty, so the kind's name stands in and the error is not blank.
    QTest::newRow("mcp failure with empty text")
        << QStringLiteral("MCP") << QJsonObject{} << json({{QStringLiteral("ok"), false}, {QStringLiteral("result_for_model"), QString()}})
        << m(2, s(1, "MCP"));
    QTest::newRow("mcp bare failure text") << QStringLiteral("MCP") << QJsonObject{}
                                           << QStringLiteral("Patch failed: path does not exist") << m(2, s(1, "Patch failed: path does not exist"));
    QTest::newRow("get mcp tools") << QStringLiteral("GetMcpTools") << QJsonObject{} << QStringLiteral("[]")
                                   << m(1, m(1, s(1, "[]")) + encodeBool(2, false));
    // The agent id in field 1 is taken from the resume argument. The next row has none and expects
    // an empty string there, not a missing field.
    QTest::newRow("task success") << QStringLiteral("Task") << QJsonObject{{QStringLiteral("resume"), QStringLiteral("agent-7")}}
                                  << QStringLiteral("summary") << m(1, s(1, "agent-7") + s(2, "summary"));
    QTest::newRow("task new sub-agent") << QStringLiteral("Task") << QJsonObject{} << QStringLiteral("summary")
                                        << m(1, s(1, "") + s(2, "summary"));
    // An empty error message counts as no message, so the whole JSON text is sent instead. It goes
    // into field 2 of the failure body, and field 1 is left out.
    QTest::newRow("task failure") << QStringLiteral("Task") << QJsonObject{} << failed("x", "") << m(2, s(2, json({{QStringLiteral("error_code"), QStringLiteral("x")}, {QStringLiteral("error_message"), QString()}, {QStringLiteral("ok"), false}})));
    // A kind without a layout of its own puts its text in variant 2 even when nothing failed. If
    // the text is empty too, the kind's name is used, as the next row shows.
    QTest::newRow("unknown success") << QStringLiteral("Unknown") << QJsonObject{} << QStringLiteral("fine") << m(2, s(1, "fine"));
    QTest::newRow("unknown empty text") << QStringLiteral("Unknown") << QJsonObject{} << QString() << m(2, s(1, "Unknown"));
    // The body is built from the arguments and the result text plays no part. The expected side
    // calls the codec's own encoder, so this row checks the wiring and not the layout of the
    // context itself.
    QTest::newRow("request context")
        << QStringLiteral("RequestContext") << QJsonObject{{QStringLiteral("project_folder"), QStringLiteral("/p")}}
        << QStringLiteral("ignored") << encodeRequestContextResult({{QStringLiteral("project_folder"), QStringLiteral("/p")}});
}

void TestAgentV1Exec::results()
{
    QFETCH(QString, kind);
    QFETCH(QJsonObject, args);
    QFETCH(QString, resultText);
    QFETCH(QByteArray, body);
    // The call id, field 15, comes before the result field although its number is mostly higher or
    // lower at random among the kinds; the order is part of the byte comparison. The result field
    // comes from resultFieldForKind, so a wrong mapping would go unnoticed here and is caught by
    // resultField().
    const QByteArray expected = encodeInt64(1, 11) + s(15, "call-1") + encodeMessage(resultFieldForKind(kind), body);
    const QByteArray got = encodeExecClientMessage(pendingOf(kind, args), resultText);
    // The described form is compared first because its mismatch is readable. The hex comparison
    // after it settles the exact bytes.
    QCOMPARE(describe(got), describe(expected));
    QCOMPARE(got.toHex(' '), expected.toHex(' '));
}

void TestAgentV1Exec::plainTextIsNotSniffedIntoFailure_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("resultText");
    // The variant is the number of the first field inside the result body: 1 for success, 2 for
    // the failures listed here.
    QTest::addColumn<int>("variant");

    // A file that talks about missing things is still read.
    QTest::newRow("read of text mentioning does not exist")
        << QStringLiteral("Read") << QStringLiteral("throw Error('key does not exist');") << 1;
    // An explicit ok of true outranks wording in the content. The Grep and Delete rows below rely
    // on the same rule with result_for_model.
    QTest::newRow("read json ok with sniffable content")
        << QStringLiteral("Read") << ok({{QStringLiteral("content"), QStringLiteral("Permission denied is logged here")}}) << 1;
    QTest::newRow("shell output with permission denied") << QStringLiteral("Shell") << QStringLiteral("ls: permission denied") << 1;
    QTest::newRow("shell ok json mentioning file not found")
        << QStringLiteral("Shell") << ok({{QStringLiteral("stdout"), QStringLiteral("file not found")}, {QStringLiteral("exit_code"), 0}}) << 1;
    QTest::newRow("grep json ok") << QStringLiteral("Grep")
                                  << json({{QStringLiteral("ok"), true}, {QStringLiteral("result_for_model"), QStringLiteral("x does not exist")}}) << 1;
    QTest::newRow("delete json ok") << QStringLiteral("Delete")
                                    << json({{QStringLiteral("ok"), true}, {QStringLiteral("result_for_model"), QStringLiteral("gone; does not exist now")}}) << 1;
    QTest::newRow("write plain text") << QStringLiteral("Write") << QStringLiteral("wrote a note: does not exist") << 1;
    // For StrReplace and MCP bare text is still searched for failure phrases. The MCP row also
    // shows that both the phrase and the kind are matched without regard to case.
    QTest::newRow("str replace bare failure still a failure")
        << QStringLiteral("StrReplace") << QStringLiteral("File does not exist") << 2;
    QTest::newRow("mcp bare permission failure") << QStringLiteral("mcp") << QStringLiteral("PERMISSION DENIED") << 2;
}

void TestAgentV1Exec::plainTextIsNotSniffedIntoFailure()
{
    QFETCH(QString, kind);
    QFETCH(QString, resultText);
    QFETCH(int, variant);
    const QByteArray got = encodeExecClientMessage(pendingOf(kind, kPathArgs), resultText);
    const QList<ProtoField> body = parseFields(fieldAt(got, {resultFieldForKind(kind)}));
    // first() must not be called on an empty list, so a missing result field has to fail here.
    QVERIFY(!body.isEmpty());
    QCOMPARE(body.first().number, variant);
}

void TestAgentV1Exec::grep_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("resultText");
    QTest::addColumn<QByteArray>("success");

    const QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("foo")}, {QStringLiteral("path"), QStringLiteral("src")}};
    // The root in field 4 differs from the path in field 2 when no path was given: the path stays
    // "" while the root is ".". The last argument is the part that depends on the mode: field 3
    // for content, 2 for files and 1 for counts.
    const auto wrapped = [](const char *pattern, const char *path, const char *mode, const char *root, const QByteArray &u) {
        return m(1, s(1, pattern) + s(2, path) + s(3, mode) + m(4, s(1, root) + m(2, u)));
    };
    // The entries cover the awkward cases: the second has no path, the third is a context line
    // with its text under content instead of snippet, and the fourth returns to the first file
    // after another one.
    const QJsonArray matches{
        QJsonObject{{QStringLiteral("path"), QStringLiteral("a.cpp")}, {QStringLiteral("line"), 3}, {QStringLiteral("snippet"), QStringLiteral("foo()")}},
        QJsonObject{{QStringLiteral("line"), 4}, {QStringLiteral("content"), QStringLiteral("no path")}},
        QJsonObject{{QStringLiteral("path"), QStringLiteral("b.cpp")}, {QStringLiteral("line"), 1}, {QStringLiteral("content"), QStringLiteral("ctx")},
                    {QStringLiteral("is_context"), true}},
        QJsonObject{{QStringLiteral("path"), QStringLiteral("a.cpp")}, {QStringLiteral("line"), 9}, {QStringLiteral("snippet"), QStringLiteral("foo2")}}};
    const auto match = [](qint64 line, const char *text, bool context) {
        return m(2, encodeInt64(1, line) + s(2, text) + encodeBool(3, false) + encodeBool(4, context));
    };
    QTest::newRow("content grouped by file")
        << args
        << json({{QStringLiteral("ok"), true}, {QStringLiteral("matches"), matches}, {QStringLiteral("truncated"), true}})
        << wrapped("foo", "src", "content", "src",
                   m(3, m(1, s(1, "a.cpp") + match(3, "foo()", false) + match(9, "foo2", false))
                            + m(1, s(1, "b.cpp") + match(1, "ctx", true)) + encodeInt64(2, 4) + encodeInt64(3, 2)
                            + encodeBool(4, true) + encodeBool(5, false)));
    // The matches are looked for at the top level of the reply. Nested under data they are not
    // found, which gives a success with zero counts and not an error.
    QTest::newRow("lists under data are not read")
        << args << ok({{QStringLiteral("matches"), matches}})
        << wrapped("foo", "src", "content", "src",
                   m(3, encodeInt64(2, 0) + encodeInt64(3, 0) + encodeBool(4, false) + encodeBool(5, false)));
    // Plain text is not parsed into matches, so "a.cpp:1:foo" yields zeros. The mode falls back to
    // "content".
    QTest::newRow("plain text, no path argument")
        << QJsonObject{{QStringLiteral("pattern"), QStringLiteral("foo")}} << QStringLiteral("a.cpp:1:foo")
        << wrapped("foo", "", "content", ".", m(3, encodeInt64(2, 0) + encodeInt64(3, 0) + encodeBool(4, false) + encodeBool(5, false)));
    // An empty output_mode is treated like a missing one; otherwise the mode would be sent as an
    // empty string.
    QTest::newRow("empty mode argument")
        << QJsonObject{{QStringLiteral("pattern"), QStringLiteral("foo")}, {QStringLiteral("output_mode"), QString()}}
        << QStringLiteral("x")
        << wrapped("foo", "", "content", ".", m(3, encodeInt64(2, 0) + encodeInt64(3, 0) + encodeBool(4, false) + encodeBool(5, false)));
    // The arguments name no mode here, so the one in the reply is used. Files may be strings or
    // objects with a path; the empty string and the number 5 are skipped, yet field 2 is 4 because
    // it counts the entries of the array.
    QTest::newRow("files with matches")
        << args
        << json({{QStringLiteral("ok"), true}, {QStringLiteral("output_mode"), QStringLiteral("files_with_matches")},
                 {QStringLiteral("files"), QJsonArray{QStringLiteral("a.cpp"), QJsonObject{{QStringLiteral("path"), QStringLiteral("b.cpp")}}, QString(), 5}}})
        << wrapped("foo", "src", "files_with_matches", "src",
                   m(2, m(1, s(1, "a.cpp")) + m(1, s(1, "b.cpp")) + encodeInt64(2, 4) + encodeBool(3, false) + encodeBool(4, false)));
    // Here the mode comes from the arguments. A count that is not a whole number becomes 0 and is
    // not rounded, so b is sent with 0 for 1.5.
    QTest::newRow("count with total")
        << QJsonObject{{QStringLiteral("pattern"), QStringLiteral("foo")}, {QStringLiteral("output_mode"), QStringLiteral("count")}}
        << json({{QStringLiteral("ok"), true}, {QStringLiteral("counts"), QJsonObject{{QStringLiteral("a"), 2}, {QStringLiteral("b"), 1.5}}}})
        << wrapped("foo", "", "count", ".",
                   m(1, m(1, s(1, "a") + encodeInt64(2, 2)) + m(1, s(1, "b") + encodeInt64(2, 0)) + encodeInt64(2, 2)
                            + encodeInt64(3, 2) + encodeBool(4, false) + encodeBool(5, false)));
}

void TestAgentV1Exec::grep()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, resultText);
    QFETCH(QByteArray, success);
    const QByteArray got = encodeExecClientMessage(pendingOf(QStringLiteral("Grep"), args), resultText);
    // 5 is the Grep field pinned by resultField(). Only the body is compared; the ids around it
    // are covered by results().
    const QByteArray body = fieldAt(got, {5});
    QCOMPARE(body.toHex(' '), success.toHex(' '));
}

void TestAgentV1Exec::protocReadsExecResults()
{
    SKIP_WITHOUT_PROTOC();
    // The other tests build their expectation with the same ProtoWire encoders the project uses,
    // so a mistake in those could cancel out. Decoding with protoc checks field names, numbers and
    // types independently.
    const QByteArray read = encodeAgentClientExec(encodeExecClientMessage(
        pendingOf(QStringLiteral("Read"), kPathArgs), ok({{QStringLiteral("content"), QStringLiteral("x\ny\n")}})));
    ProtocTool::Run run = ProtocTool::decode(QStringLiteral("AgentClientMessage"), read);
    QVERIFY2(run.ok, run.err.constData());
    // The whole text is compared. The call id is printed last because protoc prints by field
    // number, not in the order the bytes were written.
    QCOMPARE(QString::fromUtf8(run.out),
             QStringLiteral("exec_client_message {\n  id: 11\n  read_result {\n    success {\n      path: \"src/a.cpp\"\n"
                            "      content: \"x\\ny\\n\"\n      total_lines: 2\n      truncated: false\n    }\n  }\n"
                            "  tool_call_id: \"call-1\"\n}\n"));

    // The tool reports ok, but exit code 1 must still appear as failure. There is no directory in
    // the arguments, so an empty one is expected in the output.
    const QByteArray shell = encodeAgentClientExec(encodeExecClientMessage(
        pendingOf(QStringLiteral("Shell"), {{QStringLiteral("command"), QStringLiteral("false")}}),
        ok({{QStringLiteral("exit_code"), 1}, {QStringLiteral("stdout"), QString()}})));
    run = ProtocTool::decode(QStringLiteral("AgentClientMessage"), shell);
    QVERIFY2(run.ok, run.err.constData());
    // Only the start of the failure body is checked, so the fields after exit_code may change
    // without breaking this test.
    QVERIFY2(QString::fromUtf8(run.out).contains(QStringLiteral("shell_result {\n    failure {\n      command: \"false\"\n"
                                                                  "      working_directory: \"\"\n      exit_code: 1\n")),
             run.out.constData());
}

// The class declares Q_OBJECT inside a .cpp file, so its generated moc code has to be included
// after the class definition for the test to link.
VORLEX_TEST_MAIN(TestAgentV1Exec)
#include "tst_agentv1exec.moc"
