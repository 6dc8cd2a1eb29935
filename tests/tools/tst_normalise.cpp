/*
 * Checks how the arguments of a tool call are brought to one set of key names, and what can still
 * be recovered from argument JSON that breaks off midway. Two of the tests are table driven: Qt
 * Test runs the function ending in _data first, then calls its partner once per row, and the
 * partner fetches the row's columns by name. The other three call the decoding, merging and alias
 * helpers directly. No state passes from one test to another, so rows can be added or moved
 * freely.
 */
#include "core/tools/toolarguments.h"
#include "tests/support/testenv.h"

#include <QJsonDocument>
#include <QTest>

namespace {
// The literal has to be a valid JSON object. Where Q_ASSERT is compiled out, a malformed one comes
// back as an empty object, which is also what the refusal rows expect.
QJsonObject obj(const char *json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json));
    Q_ASSERT(doc.isObject());
    return doc.object();
}
}

// Qt Test finds the tests through the private slots and pairs them by name, so renaming normalise
// or extractPartial means renaming its _data slot too.
class TestNormalise : public QObject {
    Q_OBJECT
private slots:
    void normalise_data();
    void normalise();
    void extractPartial_data();
    void extractPartial();
    void decodeKeepsOnlyCompleteValues();
    void mergeKeepsNonBlankTargetValues();
    void takeFirstAliasReplaceBlankDoesNotTrim();
};

// Each row streams its values in the order of the columns below, with matching types. A refused
// call expects an empty object plus a fragment of the message, so the wording around that fragment
// can change without breaking the row.
void TestNormalise::normalise_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QJsonObject>("expected");
    // Part of the refusal; empty when the call reads one way.
    QTest::addColumn<QString>("refusal");

    QTest::newRow("arguments as JSON text lifts path for any tool")
        << "Anything" << obj(R"({"arguments":"{\"path\":\"a.txt\"}"})") << obj(R"({"path":"a.txt"})") << QString();
    QTest::newRow("input wrapped twice is unwrapped twice")
        << "Read" << obj(R"({"input":{"input":{"path":"x"}}})") << obj(R"({"path":"x"})") << QString();
    // Two wrappers are opened, as the row above shows; a third gives a refusal and an empty
    // result, not a partly unwrapped call.
    QTest::newRow("third level of nesting is refused")
        << "Read" << obj(R"({"input":{"input":{"input":{"path":"x"}}}})") << QJsonObject() << "more than two levels";
    QTest::newRow("wrapper beside a set path is lifted")
        << "Read" << obj(R"({"path":"a","arguments":{"limit":3}})") << obj(R"({"path":"a","limit":3})") << QString();
    QTest::newRow("nested path beside another path is refused")
        << "StrReplace" << obj(R"({"path":"notes.md","old_string":"a","arguments":{"path":"src/b.cpp"}})")
        << QJsonObject() << "\"path\" two different values";
    QTest::newRow("nested path as JSON text beside another path is refused")
        << "StrReplace" << obj(R"({"path":"notes.md","arguments":"{\"path\":\"src/b.cpp\"}"})") << QJsonObject()
        << "\"path\" two different values";
    QTest::newRow("second level path under another first level path is refused")
        << "StrReplace" << obj(R"({"old_string":"a","arguments":{"path":"notes.md","input":{"path":"src/b.cpp"}}})")
        << QJsonObject() << "inside \"input\"";
    QTest::newRow("two wrappers side by side with different paths are refused")
        << "Read" << obj(R"({"arguments":{"path":"a"},"parameters":{"path":"b"}})") << QJsonObject()
        << "\"path\" two different values";
    // False counts as a set value, not as a blank, so true inside and false outside is a conflict.
    QTest::newRow("nested boolean beside another boolean is refused")
        << "StrReplace" << obj(R"({"arguments":{"replace_all":true},"replace_all":false})") << QJsonObject()
        << "\"replace_all\"";
    QTest::newRow("same value inside and beside is lifted")
        << "Read" << obj(R"({"path":"a","arguments":{"path":"a","limit":3}})") << obj(R"({"path":"a","limit":3})")
        << QString();
    // A value of spaces alone cannot conflict. The outer "b" stays and limit is still lifted; the
    // later row with a blank outer path shows the same rule from the other side.
    QTest::newRow("blank nested value keeps the outer one")
        << "Read" << obj(R"({"path":"b","arguments":{"path":"  ","limit":3}})") << obj(R"({"path":"b","limit":3})")
        << QString();
    // The key input is a wrapper name elsewhere, but here it carries the patch itself. The path
    // inside the added line is file content, so it must not surface as an argument; the whole text
    // moves to patch unchanged.
    QTest::newRow("patch text in input is not searched for keys")
        << "ApplyPatch"
        << obj(R"({"input":"*** Begin Patch\n*** Add File: a.json\n+{\"path\": \"src/b.cpp\"}\n*** End Patch"})")
        << obj(R"({"patch":"*** Begin Patch\n*** Add File: a.json\n+{\"path\": \"src/b.cpp\"}\n*** End Patch"})")
        << QString();

    QTest::newRow("wrapper beside a blank path is merged and wins the blank")
        << "Read" << obj(R"({"path":" ","arguments":{"path":"b","limit":3}})") << obj(R"({"path":"b","limit":3})") << QString();
    // Here arguments is part of the call's own data, so q stays nested and does not rise beside
    // namespace and toolName.
    QTest::newRow("namespaced call keeps its arguments")
        << "CallDynamicTool" << obj(R"({"namespace":"ns","toolName":"t","arguments":{"q":1}})")
        << obj(R"({"namespace":"ns","toolName":"t","arguments":{"q":1}})") << QString();
    QTest::newRow("empty object wrapper stays")
        << "Read" << obj(R"({"arguments":{}})") << obj(R"({"arguments":{}})") << QString();
    QTest::newRow("number wrapper stays") << "Read" << obj(R"({"input":5})") << obj(R"({"input":5})") << QString();
    QTest::newRow("unusable text wrapper stays")
        << "Read" << obj(R"({"parameters":"not json"})") << obj(R"({"parameters":"not json"})") << QString();
    // Three steps in one row: the text in raw is parsed, its keys are merged without _secret and
    // the inner raw, and then old_text is renamed to old_string.
    QTest::newRow("raw text with old_text becomes old_string for StrReplace")
        << "StrReplace" << obj(R"({"raw":"{\"old_text\":\"a\",\"_secret\":1,\"raw\":\"x\"}","new_string":"b"})")
        << obj(R"({"old_string":"a","new_string":"b"})") << QString();
    // An empty contents gives way to content, and apply is dropped. Two spaces are enough to count
    // as contents, as the row on untrimmed contents shows, because a file may really consist of
    // whitespace.
    QTest::newRow("Write takes content when contents is empty")
        << "Write" << obj(R"({"path":"f","contents":"","content":"x","apply":true})")
        << obj(R"({"path":"f","contents":"x"})") << QString();
    QTest::newRow("Write keeps both when both set")
        << "Write" << obj(R"({"path":"f","contents":"a","content":"b"})")
        << obj(R"({"path":"f","contents":"a","content":"b"})") << QString();
    QTest::newRow("Write keeps blank contents untrimmed")
        << "Write" << obj(R"({"contents":"  ","content":"b"})") << obj(R"({"contents":"  ","content":"b"})") << QString();
    // The direction is the reverse of Write: this tool reads content, so one shared rename for
    // both would break one of them.
    QTest::newRow("fs.write renames contents to content")
        << "fs.write" << obj(R"({"path":"f","contents":"x"})") << obj(R"({"path":"f","content":"x"})") << QString();
    // An empty old_string that is present is kept and old_text is left beside it, unlike the empty
    // contents of Write.
    QTest::newRow("StrReplace keeps blank old_string beside old_text")
        << "StrReplace" << obj(R"({"old_string":"","old_text":"a"})") << obj(R"({"old_string":"","old_text":"a"})") << QString();
    QTest::newRow("fs.replace_text takes old_string as old_text")
        << "fs.replace_text" << obj(R"({"old_string":"a","newString":"b"})") << obj(R"({"old_text":"a","new_text":"b"})") << QString();
    // The patch key is added only as a single space, while path and old_string stay in place. In
    // the next row neither of them is given and the two-space patch is passed on as it came.
    QTest::newRow("ApplyPatch with path and old_string gets a one-space patch")
        << "ApplyPatch" << obj(R"({"path":"f","old_string":"a"})")
        << obj(R"({"path":"f","old_string":"a","patch":" "})") << QString();
    QTest::newRow("ApplyPatch blank patch without markers stays blank")
        << "ApplyPatch" << obj(R"({"patch":"  "})") << obj(R"({"patch":"  "})") << QString();
    QTest::newRow("ApplyPatch diff becomes patch")
        << "apply_patch" << obj(R"({"diff":"*** x"})") << obj(R"({"patch":"*** x"})") << QString();
    QTest::newRow("Grep aliases") << "Grep" << obj(R"({"query":"q","directory":"src","include":"*.h"})")
                                  << obj(R"({"pattern":"q","path":"src","glob":"*.h"})") << QString();
    // The renames run in sequence: the general alias turns file_path into path, then the rule for
    // this tool turns path into target_directory. In the opposite order the value would be left
    // under path.
    QTest::newRow("Glob: file_path becomes path, then target_directory")
        << "Glob" << obj(R"({"file_path":"src","pattern":"*.cpp"})")
        << obj(R"({"target_directory":"src","glob_pattern":"*.cpp"})") << QString();
    // First means first in the alias list, not in the JSON text: filePath is written first here,
    // yet file_path wins. The losing alias stays in the object.
    QTest::newRow("generic path aliases, first wins")
        << "Read" << obj(R"({"filePath":"b","file_path":"a"})") << obj(R"({"path":"a","filePath":"b"})") << QString();
    // The blank description is replaced, runs of spaces count as one separator, and the prompt
    // itself keeps its spacing.
    QTest::newRow("Task description from the first five prompt words")
        << "Task" << obj(R"({"description":" ","prompt":"  one two   three four five six seven eight"})")
        << obj(R"({"description":"one two three four five","prompt":"  one two   three four five six seven eight"})") << QString();
    // The five words joined by spaces make 64 characters. The first 45 are three words with their
    // spaces (39) and six letters of the fourth; the dots come on top, giving 48.
    QTest::newRow("Task long words are cut to 45 characters and dots")
        << "Task"
        << obj(R"({"prompt":"aaaaaaaaaaaa bbbbbbbbbbbb cccccccccccc dddddddddddd eeeeeeeeeeee"})")
        << obj(R"({"prompt":"aaaaaaaaaaaa bbbbbbbbbbbb cccccccccccc dddddddddddd eeeeeeeeeeee","description":"aaaaaaaaaaaa bbbbbbbbbbbb cccccccccccc dddddd..."})") << QString();
    QTest::newRow("Task falls back to Subagent") << "Task" << obj("{}") << obj(R"({"description":"Subagent"})") << QString();
    QTest::newRow("create_agent falls back to Agent") << "create_agent" << obj("{}") << obj(R"({"description":"Agent"})") << QString();
    // Rules set off only by a tool's own names: each tool that has some.
    QTest::newRow("pi_write drops apply") << "pi_write" << obj(R"({"path":"f","apply":false})") << obj(R"({"path":"f"})") << QString();
    QTest::newRow("pi_edit takes new_text as new_string")
        << "pi_edit" << obj(R"({"old_string":"a","new_text":"b"})") << obj(R"({"old_string":"a","new_string":"b"})") << QString();
    QTest::newRow("fs.write_atomic takes text as content")
        << "fs.write_atomic" << obj(R"({"path":"f","text":"x"})") << obj(R"({"path":"f","content":"x"})") << QString();
    QTest::newRow("workspace_search takes query as pattern")
        << "workspace_search" << obj(R"({"query":"q"})") << obj(R"({"pattern":"q"})") << QString();
    QTest::newRow("Search takes search_term as pattern")
        << "Search" << obj(R"({"search_term":"q"})") << obj(R"({"pattern":"q"})") << QString();
    QTest::newRow("pi_find takes pattern as glob_pattern")
        << "pi_find" << obj(R"({"pattern":"*.h"})") << obj(R"({"glob_pattern":"*.h"})") << QString();
    QTest::newRow("create_task falls back to Agent") << "create_task" << obj("{}") << obj(R"({"description":"Agent"})") << QString();
    // Read still gets the general path aliases, but none of these keys may be renamed or dropped
    // for it.
    QTest::newRow("a tool without rules keeps other tools' names")
        << "Read" << obj(R"({"query":"q","old_text":"a","text":"t","apply":true,"pattern":"p"})")
        << obj(R"({"query":"q","old_text":"a","text":"t","apply":true,"pattern":"p"})") << QString();
    QTest::newRow("Task title when no prompt") << "task" << obj(R"({"title":" T "})")
                                               << obj(R"({"title":" T ","description":"T"})") << QString();
}

// The message starts as "stale" so that an accepted call has to clear it, not merely leave it
// alone.
void TestNormalise::normalise()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, input);
    QFETCH(QJsonObject, expected);
    QFETCH(QString, refusal);
    QString given = QStringLiteral("stale");
    QCOMPARE(normalizeToolArguments(tool, input, &given), expected);
    if (refusal.isEmpty())
        QCOMPARE(given, QString());
    else
        QVERIFY2(given.contains(refusal), qPrintable(given));
    // What the registry hands on reads the same once more: a forwarding
    // tool or the tool itself reading it again acts on the same call.
    if (refusal.isEmpty())
        QCOMPARE(normalizeToolArguments(tool, expected, &given), expected);
}

// Two marker keys can appear in the result: _partial_field names the field whose value was cut
// off, and _partial holds the tail of the text when no known field could be read.
void TestNormalise::extractPartial_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonObject>("expected");

    QTest::newRow("complete object parses")
        << R"({"path":"a","n":1})" << obj(R"({"path":"a","n":1})");
    // Unfinished contents are kept and flagged, while in the next row an unfinished path is only
    // flagged: half a path could name a different file.
    QTest::newRow("cut-off contents after a complete path")
        << R"({"path":"src/a.txt","contents":"line one\nline tw)"
        << obj(R"({"path":"src/a.txt","contents":"line one\nline tw","_partial_field":"contents"})");
    QTest::newRow("cut-off path is not kept") << R"({"path":"src/a.t)" << obj(R"({"_partial_field":"path"})");
    // The unknown escape \q loses its backslash and keeps the q. The key begun after the comma has
    // no value and adds nothing.
    QTest::newRow("escapes and unicode")
        << R"({"command":"echo \"hi\" \u0041\/\\ \q","x)" << obj(R"({"command":"echo \"hi\" A/\\ q"})");
    QTest::newRow("bad unicode escape keeps the rest as text")
        << R"({"query":"\uZZ12"})" << obj(R"({"query":"uZZ12"})");
    QTest::newRow("numbers and objects are not extracted")
        << R"({"pattern":5,"query":{"a":1},"path")" << obj(R"({"_partial":"{\"pattern\":5,\"query\":{\"a\":1},\"path\""})");
    // The text is 308 characters long, 8 of prefix and 300 of x, so the last 240 are all x.
    QTest::newRow("no known key keeps the last 240 characters")
        << QString(R"({"zzz":")") + QString(300, QLatin1Char('x'))
        << QJsonObject{{QStringLiteral("_partial"), QString(240, QLatin1Char('x'))}};
    QTest::newRow("key text inside a value without colon is skipped")
        << R"({"note":"\"path\" here","path":"p"})" << obj(R"({"note":"\"path\" here","path":"p"})");
    // The first "path" is followed by a comma, so the search must go on to the second one instead
    // of giving up.
    QTest::newRow("searches past a key that is not followed by a colon")
        << R"(["path", {"path": "p")" << obj(R"({"path":"p"})");
}

void TestNormalise::extractPartial()
{
    QFETCH(QString, text);
    QFETCH(QJsonObject, expected);
    QCOMPARE(PartialJson::extractToolArgs(text), expected);
}

void TestNormalise::decodeKeepsOnlyCompleteValues()
{
    // The same cut-off text yields contents in extractToolArgs; here the unfinished value is
    // dropped without any marker. Leading spaces do not matter, and blank text or an array gives
    // an empty object.
    QCOMPARE(ToolArguments::decodeJsonText(QStringLiteral(R"(  {"path":"src/a.txt","contents":"line one\nline tw)")),
             obj(R"({"path":"src/a.txt"})"));
    QCOMPARE(ToolArguments::decodeJsonText(QStringLiteral("   ")), QJsonObject());
    QCOMPARE(ToolArguments::decodeJsonText(QStringLiteral("[1,2]")), QJsonObject());
}

// Only the non-blank string in a survives. The blank b, the number c and the null d are
// overwritten, e is added, and _f and raw are never copied. A null target has to be tolerated.
void TestNormalise::mergeKeepsNonBlankTargetValues()
{
    QJsonObject target = obj(R"({"a":"keep","b":" ","c":3,"d":null})");
    ToolArguments::mergeMissingKeys(&target, obj(R"({"a":"x","b":"y","c":"z","d":"w","e":1,"_f":1,"raw":"r"})"));
    QCOMPARE(target, obj(R"({"a":"keep","b":"y","c":"z","d":"w","e":1})"));
    ToolArguments::mergeMissingKeys(nullptr, obj(R"({"a":1})"));
}

void TestNormalise::takeFirstAliasReplaceBlankDoesNotTrim()
{
    QJsonObject args = obj(R"({"path":"","file_path":"a","target_file":"b"})");
    // With true as the last argument an empty path is filled from file_path, the first alias,
    // which is then removed; target_file is not touched. Further down the number 7 is replaced in
    // the same way.
    takeFirstAlias(&args, QStringLiteral("path"), {QStringLiteral("file_path"), QStringLiteral("target_file")}, true);
    QCOMPARE(args, obj(R"({"path":"a","target_file":"b"})"));
    QJsonObject number = obj(R"({"path":7,"file_path":"a"})");
    takeFirstAlias(&number, QStringLiteral("path"), {QStringLiteral("file_path")}, true);
    QCOMPARE(number, obj(R"({"path":"a"})"));
    // The previous call has already used up file_path, so this one finds no alias and must leave
    // path as it is.
    takeFirstAlias(&number, QStringLiteral("path"), {QStringLiteral("file_path")}, false);
    QCOMPARE(number, obj(R"({"path":"a"})"));
}

// Because the Q_OBJECT class is declared in a .cpp file, the generated .moc has to be included
// after it; without that its meta-object code is not built.
VORLEX_TEST_MAIN(TestNormalise)
#include "tst_normalise.moc"
