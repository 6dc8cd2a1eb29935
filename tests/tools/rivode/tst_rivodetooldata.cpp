/*
 * Checks what RivodeToolData returns for a tool key: its model name, its description text and its
 * input schema. One shared key list drives the checks that run over the whole catalogue, while the
 * _data slots supply rows with single calls and text excerpts. Schemas are tested by the keywords
 * they contain, by passing sample arguments to ToolJsonSchema::validate, and by invoking a small
 * tool through ToolRegistry. The schema document is process-wide state that is parsed once, so the
 * slot that counts the parses has to run before a slot that reads a schema.
 */
#include "core/tools/rivode/rivodetooldata.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolregistry.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

namespace {

// Order matters here: namesOfAllKeys_data pairs entry i with entry i of its own name list, so
// index 14 joins MCP to CallDynamicTool. A new key needs its name at the same position there, and
// the three counts in tablesCoverTheSameKeys have to rise with it. CREATE_PLAN is left out because
// it is an alias that yields the data of CREATE_PLAN_V2.
const QStringList &allKeys()
{
    // Built on the first call and then shared by reference, so the loops that call allKeys()
    // several times per step do not rebuild the list.
    static const QStringList keys{
        QStringLiteral("SHELL"),          QStringLiteral("READ"),           QStringLiteral("WRITE"),
        QStringLiteral("STR_REPLACE"),    QStringLiteral("DELETE"),         QStringLiteral("GREP"),
        QStringLiteral("GLOB"),           QStringLiteral("LS"),             QStringLiteral("TASK"),
        QStringLiteral("TODO_WRITE"),     QStringLiteral("SWITCH_MODE"),    QStringLiteral("WEB_SEARCH"),
        QStringLiteral("WEB_FETCH"),      QStringLiteral("GET_MCP_TOOLS"),  QStringLiteral("MCP"),
        QStringLiteral("ASK_QUESTION"),   QStringLiteral("READ_LINTS"),     QStringLiteral("SEMANTIC_SEARCH"),
        QStringLiteral("AWAIT"),          QStringLiteral("EDIT_NOTEBOOK"),  QStringLiteral("CREATE_PLAN_V2"),
        QStringLiteral("CREATE_TASK"),    QStringLiteral("READ_TODOS"),     QStringLiteral("APPLY_PATCH"),
        QStringLiteral("X_SEARCH"),       QStringLiteral("CODE_LINEAGE"),   QStringLiteral("GENERATE_IMAGE"),
        QStringLiteral("GENERATE_VIDEO")};
    return keys;
}

QJsonObject obj(const char *json)
{
    // Text that does not parse gives a null document, whose object() is empty. A typo in a row's
    // JSON would therefore reach the test as {} without a parse error, so the literals must be
    // well-formed and have an object at the top.
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Every keyword the schemas may use, walked through nested schemas.
void collectKeywords(const QJsonObject &schema, QSet<QString> *seen)
{
    for (auto it = schema.constBegin(); it != schema.constEnd(); ++it) {
        // The keyword is recorded before any descent, so "properties" and "items" themselves end
        // up in the set too.
        seen->insert(it.key());
        // The members of "properties" are parameter names, not keywords, so the walk skips the
        // names and enters their values. For
        // {"type":"object","properties":{"path":{"type":"string"}}} the set becomes type and
        // properties, and "path" is not added.
        if (it.key() == QLatin1String("properties")) {
            const QJsonObject props = it.value().toObject();
            for (auto p = props.constBegin(); p != props.constEnd(); ++p)
                collectKeywords(p.value().toObject(), seen);
        } else if (it.key() == QLatin1String("items")) {
            // "items" is read as one nested schema. If it held an array, toObject() would give an
            // empty object and add nothing. Other keywords, such as enum or additionalProperties,
            // are recorded by name but their values are not walked.
            collectKeywords(it.value().toObject(), seen);
        }
    }
}

// Minimal tool for callsThroughTheRegistry. It carries just a key, so the outcome of a call
// depends on the data tied to that key and on the registry, not on logic of its own.
class SchemaTool final : public ITool {
public:
    explicit SchemaTool(QString key)
        : m_key(std::move(key))
    {
    }
    ToolDefinition definition() const override { return baseDef(m_key, {}, {}, QStringLiteral("file"), 30000, true); }
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &) override
    {
        // Succeeds for whatever arguments arrive, so a call that ends in an error status was
        // turned down before this body ran.
        return ToolResult::success(args);
    }

private:
    QString m_key;
};

} // namespace

// Qt Test runs the private slots in the order they are declared here, which is what makes the
// position of the first one effective.
class TestRivodeToolData final : public QObject {
    Q_OBJECT
private slots:
    // Must stay first: it is the process's first use of all three tables.
    void firstUseFromEightThreads();
    // Qt Test pairs a slot with the one of the same name plus "_data": that one fills the table
    // first, then the test slot runs once per row. Renaming one half without the other breaks the
    // link, and QFETCH then finds no data.
    void namesOfAllKeys_data();
    void namesOfAllKeys();
    void tablesCoverTheSameKeys();
    void aliasReadsAsVersionTwo();
    void keysOutsideTheCatalogue_data();
    void keysOutsideTheCatalogue();
    void bindingDescriptionText_data();
    void bindingDescriptionText();
    void schemaShape();
    void schemaCalls_data();
    void schemaCalls();
    void callsThroughTheRegistry_data();
    void callsThroughTheRegistry();
    void returnedValuesAreCopies();
};

void TestRivodeToolData::firstUseFromEightThreads()
{
    // Zero shows that nothing in the process has read the schemas yet. A schema read placed
    // earlier, even in another slot, would make this comparison fail and would also take away the
    // race that the threads are meant to create.
    QCOMPARE(RivodeToolData::schemaDocumentParses(), 0);
    struct Seen {
        QString name;
        QString description;
        QJsonObject schema;
    };
    // Sized in full before a thread starts and not resized afterwards. Each thread writes to its
    // own element, so the results need no lock and the captured reference stays valid.
    std::vector<Seen> seen(8);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(QThread::create([&seen, i] {
            // The schema comes first so that the threads meet at the parse of the document, the
            // step whose count is checked afterwards.
            seen[i].schema = RivodeToolData::inputSchema(QStringLiteral("STR_REPLACE"));
            seen[i].description = RivodeToolData::description(QStringLiteral("STR_REPLACE"));
            seen[i].name = RivodeToolData::modelName(QStringLiteral("STR_REPLACE"));
        }));
    }
    // Started in a separate loop, after all eight objects exist, so that creating a thread does
    // not delay the ones before it and their first reads lie close together.
    for (auto &thread : threads)
        thread->start();
    // Waiting does two jobs: it bounds the test at ten seconds per thread, and it makes each
    // thread's writes to seen visible here before they are compared.
    for (auto &thread : threads)
        QVERIFY(thread->wait(10000));
    // Eight concurrent first reads must lead to one parse. A count of 2 or more would mean that
    // threads had loaded the document side by side.
    QCOMPARE(RivodeToolData::schemaDocumentParses(), 1);
    for (const Seen &s : seen) {
        QCOMPARE(s.name, QStringLiteral("StrReplace"));
        // Comparing with the first element shows that the threads agree, but eight empty results
        // would agree as well. The two isEmpty checks below rule that out.
        QCOMPARE(s.description, seen.front().description);
        QCOMPARE(s.schema, seen.front().schema);
        QVERIFY(!s.schema.isEmpty());
        QVERIFY(!s.description.isEmpty());
    }
}

void TestRivodeToolData::namesOfAllKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    // Listed in the order of allKeys(). Most names are the key in camel case, but some are not:
    // MCP gives CallDynamicTool, CREATE_PLAN_V2 gives CreatePlan and CREATE_TASK gives
    // CreateAgent.
    const QStringList names{
        QStringLiteral("Shell"),         QStringLiteral("Read"),        QStringLiteral("Write"),
        QStringLiteral("StrReplace"),    QStringLiteral("Delete"),      QStringLiteral("Grep"),
        QStringLiteral("Glob"),          QStringLiteral("Ls"),          QStringLiteral("Task"),
        QStringLiteral("TodoWrite"),     QStringLiteral("SwitchMode"),  QStringLiteral("WebSearch"),
        QStringLiteral("WebFetch"),      QStringLiteral("GetMcpTools"), QStringLiteral("CallDynamicTool"),
        QStringLiteral("AskQuestion"),   QStringLiteral("ReadLints"),   QStringLiteral("SemanticSearch"),
        QStringLiteral("Await"),         QStringLiteral("EditNotebook"), QStringLiteral("CreatePlan"),
        QStringLiteral("CreateAgent"),   QStringLiteral("ReadTodos"),   QStringLiteral("ApplyPatch"),
        QStringLiteral("XSearch"),       QStringLiteral("CodeLineage"), QStringLiteral("GenerateImage"),
        QStringLiteral("GenerateVideo")};
    // The key list sets the bound, so this list must have at least as many entries; at() asserts
    // on an index past the end in debug builds.
    for (int i = 0; i < allKeys().size(); ++i)
        QTest::newRow(qPrintable(allKeys().at(i))) << allKeys().at(i) << names.at(i);
}

void TestRivodeToolData::namesOfAllKeys()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QCOMPARE(RivodeToolData::modelName(key), name);
    QVERIFY(!RivodeToolData::description(key).isEmpty());
    // A key without a schema would give an empty object, whose "type" reads as an empty string, so
    // the next comparison also catches a missing entry.
    const QJsonObject schema = RivodeToolData::inputSchema(key);
    QCOMPARE(schema.value(QStringLiteral("type")).toString(), QStringLiteral("object"));
    QVERIFY(schema.value(QStringLiteral("properties")).isObject());
}

void TestRivodeToolData::tablesCoverTheSameKeys()
{
    // Sets drop duplicates, so a size of 28 means that no two keys share a value. Two keys with
    // the same description, for example from a copied entry, would give 27. A single empty value
    // would still count as one distinct entry, which is why namesOfAllKeys checks each key for
    // content.
    QSet<QString> names;
    QSet<QString> descriptions;
    QSet<QByteArray> schemas;
    for (const QString &key : allKeys()) {
        names.insert(RivodeToolData::modelName(key));
        descriptions.insert(RivodeToolData::description(key));
        // QJsonObject keeps its members sorted by key, so equal schemas serialize to equal bytes
        // and would collapse into one set entry.
        schemas.insert(QJsonDocument(RivodeToolData::inputSchema(key)).toJson(QJsonDocument::Compact));
    }
    QCOMPARE(names.size(), 28);
    QCOMPARE(descriptions.size(), 28);
    QCOMPARE(schemas.size(), 28);
    QVERIFY(RivodeToolData::inputSchema(QStringLiteral("CREATE_PLAN_V2")) != QJsonObject());
}

void TestRivodeToolData::aliasReadsAsVersionTwo()
{
    // The alias has to work in all three lookups. If it were resolved in just one of them, a
    // caller using the old key would get a name without a description or schema.
    const QString alias = QStringLiteral("CREATE_PLAN");
    const QString key = QStringLiteral("CREATE_PLAN_V2");
    QCOMPARE(RivodeToolData::modelName(alias), QStringLiteral("CreatePlan"));
    QCOMPARE(RivodeToolData::description(alias), RivodeToolData::description(key));
    QCOMPARE(RivodeToolData::inputSchema(alias), RivodeToolData::inputSchema(key));
}

void TestRivodeToolData::keysOutsideTheCatalogue_data()
{
    QTest::addColumn<QString>("key");
    // Together these rows demand an exact match: no case folding, no trimming, no lookup by model
    // name, and no treating of the alias as a prefix.
    QTest::newRow("alias in small letters") << QStringLiteral("create_plan");
    QTest::newRow("name instead of key") << QStringLiteral("Shell");
    QTest::newRow("key with surrounding blanks") << QStringLiteral(" READ ");
    QTest::newRow("alias with a suffix") << QStringLiteral("CREATE_PLAN_V3");
    QTest::newRow("empty") << QString();
    // A QString carries its length, so this key has five characters and differs from READ. A
    // lookup that went through a NUL-terminated string would cut it to READ and wrongly find an
    // entry.
    QTest::newRow("NUL inside a key") << QStringLiteral("READ") + QChar(0);
}

void TestRivodeToolData::keysOutsideTheCatalogue()
{
    QFETCH(QString, key);
    // An unknown key is reported through empty values in all three lookups, so callers can test
    // with isEmpty().
    QVERIFY(RivodeToolData::modelName(key).isEmpty());
    QVERIFY(RivodeToolData::description(key).isEmpty());
    QVERIFY(RivodeToolData::inputSchema(key).isEmpty());
}

void TestRivodeToolData::bindingDescriptionText_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    // True asks for equality with the full description, false for a passage that must occur
    // somewhere in it.
    QTest::addColumn<bool>("whole");
    // Equality includes the line ending: the Read and WebFetch texts end in a newline and the
    // ReadTodos text does not. Plain literals work in these rows because Qt Test turns a const
    // char pointer into a QString for such a column.
    QTest::newRow("Read quoted whole")
        << "READ"
        << "Reads a file from the local filesystem. This tool can also read image files when called with the "
           "appropriate path. Formats supported: jpeg/jpg, png, gif, webp.\n"
        << true;
    QTest::newRow("WebFetch quoted whole")
        << "WEB_FETCH"
        << "Fetch content from a URL and return it as readable markdown. Prefer this over shell for web content "
           "because shell egress is more restricted.\n"
        << true;
    QTest::newRow("ReadTodos quoted whole")
        << "READ_TODOS"
        << "Read the current structured todo list for this coding session.\n\nUse to inspect "
           "pending/in_progress/completed todos without modifying them."
        << true;
    // The excerpt runs across the line break and the four spaces before the dash, so a change to
    // the indentation of the list fails this row too.
    QTest::newRow("Delete opening line")
        << "DELETE" << "Deletes a file at the specified path. The operation will fail gracefully if:\n    - " << false;
    QTest::newRow("Shell never set -x") << "SHELL" << "NEVER use `set -x`" << false;
    QTest::newRow("Shell default wait") << "SHELL" << "30000" << false;
    QTest::newRow("Write prefers editing")
        << "WRITE" << "ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly required."
        << false;
    QTest::newRow("Grep built on ripgrep") << "GREP" << "A powerful search tool built on ripgrep" << false;
    QTest::newRow("TodoWrite closing line") << "TODO_WRITE" << "When in doubt, use this tool." << false;
    QTest::newRow("WebSearch year example") << "WEB_SEARCH" << "\"React documentation 2026\"" << false;
    QTest::newRow("GetMcpTools truncation mark") << "GET_MCP_TOOLS" << "\"... [truncated]\"" << false;
    QTest::newRow("CallDynamicTool names the alias")
        << "MCP"
        << "Invoke one tool from a dynamic namespace, e.g. an MCP server. IMPORTANT: Always call GetDynamicTools for "
           "this namespace/tool before calling to ensure correct parameters."
        << false;
    QTest::newRow("AskQuestion recommended label") << "ASK_QUESTION" << "(Recommended)" << false;
    QTest::newRow("Await manual background") << "AWAIT" << "\"manually backgrounded by the user\"" << false;
    QTest::newRow("Await schema note") << "AWAIT" << "Note (Vorlex schema)" << false;
    QTest::newRow("SemanticSearch opening") << "SEMANTIC_SEARCH" << "Semantic search that finds code by meaning, not exact text."
                                            << false;
    QTest::newRow("ApplyPatch envelope") << "APPLY_PATCH" << "*** Begin Patch" << false;
    QTest::newRow("CreatePlan quoted phrase")
        << "CREATE_PLAN_V2" << "deliberate design decisions, past reversions, or intentional tradeoffs" << false;
    QTest::newRow("CreateAgent fork") << "CREATE_TASK" << "SendToTask interrupt=true" << false;
    QTest::newRow("CodeLineage quoted phrase") << "CODE_LINEAGE" << "git blame for AI-built changes" << false;
    QTest::newRow("GenerateVideo no provider") << "GENERATE_VIDEO" << "no video provider" << false;
    QTest::newRow("Ls hides dot-files") << "LS" << "dot-files and dot-directories" << false;
}

void TestRivodeToolData::bindingDescriptionText()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(bool, whole);
    const QString description = RivodeToolData::description(key);
    if (whole)
        QCOMPARE(description, text);
    else
        QVERIFY2(description.contains(text), qPrintable(key));
}

void TestRivodeToolData::schemaShape()
{
    // A keyword outside this set fails the test for its tool. Before adding one here, make sure
    // ToolJsonSchema::validate acts on it; the rows in schemaCalls_data are the place to show
    // that.
    const QSet<QString> allowed{QStringLiteral("type"),     QStringLiteral("description"), QStringLiteral("properties"),
                                QStringLiteral("required"), QStringLiteral("items"),       QStringLiteral("enum"),
                                QStringLiteral("minItems"), QStringLiteral("minimum"),     QStringLiteral("maximum"),
                                QStringLiteral("additionalProperties")};
    // These four schemas have no "required" member at all. READ_TODOS is not among them although
    // it needs no arguments, because its schema carries the member as an empty array, as checked
    // further down.
    const QSet<QString> withoutRequired{QStringLiteral("GET_MCP_TOOLS"), QStringLiteral("READ_LINTS"),
                                        QStringLiteral("AWAIT"), QStringLiteral("CODE_LINEAGE")};
    for (const QString &key : allKeys()) {
        const QJsonObject schema = RivodeToolData::inputSchema(key);
        QSet<QString> used;
        collectKeywords(schema, &used);
        QVERIFY2((used - allowed).isEmpty(), qPrintable(key));
        // Compares in both directions: a listed key that gains "required" fails just like an
        // unlisted key that loses it.
        QCOMPARE(schema.contains(QStringLiteral("required")), !withoutRequired.contains(key));
        // Looks at the top level alone, so a nested schema may use the keyword without failing
        // here, since the allowed set contains it.
        QCOMPARE(schema.contains(QStringLiteral("additionalProperties")), key == QLatin1String("APPLY_PATCH"));
    }
    const QJsonObject read = RivodeToolData::inputSchema(QStringLiteral("READ"));
    // keys() returns sorted names, hence limit, offset, path whatever the order in the document.
    // This also pins that include_line_numbers is not declared, which the Read rows in
    // schemaCalls_data rely on.
    QCOMPARE(read.value(QStringLiteral("properties")).toObject().keys(),
             (QStringList{QStringLiteral("limit"), QStringLiteral("offset"), QStringLiteral("path")}));
    const QJsonObject todos = RivodeToolData::inputSchema(QStringLiteral("READ_TODOS"));
    // toObject() turns a missing member into an empty object, so the type check is needed to tell
    // an empty "properties" from an absent one. The same holds for "required" and toArray().
    QVERIFY(todos.value(QStringLiteral("properties")).isObject());
    QVERIFY(todos.value(QStringLiteral("properties")).toObject().isEmpty());
    QVERIFY(todos.value(QStringLiteral("required")).isArray());
    QVERIFY(todos.value(QStringLiteral("required")).toArray().isEmpty());
}

void TestRivodeToolData::schemaCalls_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ReadTodos without arguments") << "READ_TODOS" << QJsonObject() << true;
    // One complete item is rejected and two are accepted, so the list needs at least two entries.
    // CreatePlan below accepts a single to-do, so the two limits must not be merged.
    QTest::newRow("TodoWrite with one item")
        << "TODO_WRITE" << obj(R"({"todos":[{"id":"a","content":"x","status":"pending"}]})") << false;
    QTest::newRow("TodoWrite with two items")
        << "TODO_WRITE"
        << obj(R"({"todos":[{"id":"a","content":"x","status":"pending"},{"id":"b","content":"y","status":"completed"}]})")
        << true;
    // Two items satisfy the length rule, which leaves the status "done" as the reason for the
    // rejection.
    QTest::newRow("TodoWrite with an unknown state")
        << "TODO_WRITE"
        << obj(R"({"todos":[{"id":"a","content":"x","status":"done"},{"id":"b","content":"y","status":"pending"}]})")
        << false;
    QTest::newRow("CreatePlan with one to-do") << "CREATE_PLAN_V2" << obj(R"({"plan":"# P","todos":[{"id":"a","content":"x"}]})")
                                               << true;
    QTest::newRow("AskQuestion without questions") << "ASK_QUESTION" << obj(R"({"questions":[]})") << false;
    QTest::newRow("AskQuestion with one option")
        << "ASK_QUESTION" << obj(R"({"questions":[{"id":"q","prompt":"p","options":[{"id":"a","label":"A"}]}]})") << false;
    // Has two options for the same reason: the missing label, not the number of options, must
    // cause the failure.
    QTest::newRow("AskQuestion option without label")
        << "ASK_QUESTION"
        << obj(R"({"questions":[{"id":"q","prompt":"p","options":[{"id":"a","label":"A"},{"id":"b"}]}]})") << false;
    QTest::newRow("AskQuestion with two options")
        << "ASK_QUESTION"
        << obj(R"({"questions":[{"id":"q","prompt":"p","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]}]})")
        << true;
    // CODE_LINEAGE has no required members, so each of these rows fails or passes on its one
    // value. For max_commits 0 and 201 are refused and 200 passes, which fixes 200 as an inclusive
    // upper limit.
    QTest::newRow("CodeLineage max_commits 0") << "CODE_LINEAGE" << obj(R"({"max_commits":0})") << false;
    QTest::newRow("CodeLineage max_commits 201") << "CODE_LINEAGE" << obj(R"({"max_commits":201})") << false;
    QTest::newRow("CodeLineage max_commits 200") << "CODE_LINEAGE" << obj(R"({"max_commits":200})") << true;
    QTest::newRow("CodeLineage start_line 0") << "CODE_LINEAGE" << obj(R"({"start_line":0})") << false;
    QTest::newRow("CodeLineage end_line 0") << "CODE_LINEAGE" << obj(R"({"end_line":0})") << false;
    QTest::newRow("CodeLineage fractional start_line") << "CODE_LINEAGE" << obj(R"({"start_line":1.5})") << false;
    // Duration takes fractions, unlike start_line above: 2.5 passes while 0.5 and 16 lie outside
    // the range.
    QTest::newRow("GenerateVideo fractional duration") << "GENERATE_VIDEO" << obj(R"({"prompt":"p","duration":2.5})")
                                                       << true;
    QTest::newRow("GenerateVideo duration 16") << "GENERATE_VIDEO" << obj(R"({"prompt":"p","duration":16})") << false;
    QTest::newRow("GenerateVideo duration 0.5") << "GENERATE_VIDEO" << obj(R"({"prompt":"p","duration":0.5})") << false;
    // The schema must let a very large wait through. A maximum added for block_until_ms would turn
    // this row and the Await row red.
    QTest::newRow("Shell block_until_ms past the stated cap")
        << "SHELL" << obj(R"({"command":"ls","block_until_ms":99999999})") << true;
    QTest::newRow("Await block_until_ms past the stated cap") << "AWAIT" << obj(R"({"block_until_ms":99999999})") << true;
    QTest::newRow("Shell permission outside the enum")
        << "SHELL" << obj(R"({"command":"ls","required_permissions":["network"]})") << false;
    // The inner shape of "arguments" is left open, including mixed arrays and null, but the value
    // itself must be an object; JSON packed into a string is refused in the next row.
    QTest::newRow("CallDynamicTool with any arguments object")
        << "MCP" << obj(R"({"namespace":"n","toolName":"t","arguments":{"anything":[1,{"x":null}]}})") << true;
    QTest::newRow("CallDynamicTool with arguments as text")
        << "MCP" << obj(R"({"namespace":"n","toolName":"t","arguments":"{}"})") << false;
    // A negative offset is valid, so the schema must not set a minimum of 0 or 1 for it.
    QTest::newRow("Read with its three members") << "READ" << obj(R"({"path":"/a","offset":-1,"limit":10})") << true;
    QTest::newRow("Read with fractional offset") << "READ" << obj(R"({"path":"/a","offset":1.5})") << false;
    // An undeclared member does not cause a rejection; the validator lets it pass.
    QTest::newRow("Read with include_line_numbers") << "READ" << obj(R"({"path":"/a","include_line_numbers":true})")
                                                    << true;
    QTest::newRow("Read without path") << "READ" << obj(R"({"offset":1})") << false;
    QTest::newRow("SwitchMode chat") << "SWITCH_MODE" << obj(R"({"target_mode_id":"chat"})") << true;
    QTest::newRow("SwitchMode ask") << "SWITCH_MODE" << obj(R"({"target_mode_id":"ask"})") << false;
    // Enum values are compared with their case.
    QTest::newRow("SwitchMode Agent in capitals") << "SWITCH_MODE" << obj(R"({"target_mode_id":"Agent"})") << false;
    QTest::newRow("EditNotebook raw cell")
        << "EDIT_NOTEBOOK"
        << obj(R"({"target_notebook":"a.ipynb","cell_idx":0,"is_new_cell":true,"cell_language":"raw","old_string":"","new_string":"x"})")
        << true;
    QTest::newRow("EditNotebook other cell")
        << "EDIT_NOTEBOOK"
        << obj(R"({"target_notebook":"a.ipynb","cell_idx":1,"is_new_cell":false,"cell_language":"other","old_string":"a","new_string":"b"})")
        << true;
    // Differs from the raw-cell row in the language and in leaving out old_string. The raw-cell
    // row passes with an empty old_string, so a new cell must still send the member, even with
    // nothing in it.
    QTest::newRow("EditNotebook without old_string")
        << "EDIT_NOTEBOOK"
        << obj(R"({"target_notebook":"a.ipynb","cell_idx":0,"is_new_cell":true,"cell_language":"python","new_string":"x"})")
        << false;
    QTest::newRow("ApplyPatch with extra members") << "APPLY_PATCH" << obj(R"({"patch":"p","whatever":1})") << true;
    QTest::newRow("Ls ignore_globs of numbers") << "LS" << obj(R"({"target_directory":"/a","ignore_globs":[1]})") << false;
    QTest::newRow("Grep output mode outside the enum")
        << "GREP" << obj(R"({"pattern":"x","output_mode":"lines"})") << false;
    QTest::newRow("Grep ripgrep-named options") << "GREP" << obj(R"({"pattern":"x","-i":true,"-C":2})") << true;
    QTest::newRow("Task environment cloud")
        << "TASK" << obj(R"({"description":"d","prompt":"p","subagent_type":"explore","environment":"cloud"})") << false;
    // The same ratio is refused for images and accepted for videos in the row after it, so the two
    // tools cannot share one list of ratios.
    QTest::newRow("GenerateImage aspect ratio 3:2")
        << "GENERATE_IMAGE" << obj(R"({"description":"d","aspect_ratio":"3:2"})") << false;
    QTest::newRow("GenerateVideo aspect ratio 3:2")
        << "GENERATE_VIDEO" << obj(R"({"prompt":"p","aspect_ratio":"3:2"})") << true;
}

void TestRivodeToolData::schemaCalls()
{
    QFETCH(QString, key);
    QFETCH(QJsonObject, args);
    QFETCH(bool, valid);
    // An empty ToolError stands for valid arguments. The comparison covers the verdict, not the
    // wording or the place of the error.
    const ToolError error = ToolJsonSchema::validate(RivodeToolData::inputSchema(key), args);
    QCOMPARE(error.isEmpty(), valid);
}

void TestRivodeToolData::callsThroughTheRegistry_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::newRow("path only") << obj(R"({"path":"/a"})") << 200;
    QTest::newRow("include_line_numbers passes as an unknown key")
        << obj(R"({"path":"/a","include_line_numbers":true})") << 200;
    // Text that looks like a number is not converted: "10" for limit ends in 400.
    QTest::newRow("limit as text") << obj(R"({"path":"/a","limit":"10"})") << 400;
    QTest::newRow("path missing") << obj(R"({"limit":10})") << 400;
}

void TestRivodeToolData::callsThroughTheRegistry()
{
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(registry.registerTool(std::make_unique<SchemaTool>(QStringLiteral("READ"))));
    // Registered under the key READ but called as "Read", so the registry has to find the tool by
    // its model name. Since the tool accepts everything, a 400 shows that the arguments were
    // refused on the way to it.
    const ToolResult result = registry.invoke(QStringLiteral("Read"), args);
    QCOMPARE(result.status, status);
}

void TestRivodeToolData::returnedValuesAreCopies()
{
    QJsonObject schema = RivodeToolData::inputSchema(QStringLiteral("WRITE"));
    // Qt containers share data until one side changes. The insert below detaches schema, and
    // before keeps the original content to compare with.
    const QJsonObject before = schema;
    schema.insert(QStringLiteral("type"), QStringLiteral("array"));
    schema.remove(QStringLiteral("required"));
    // Fetches the schema again, because a change that had leaked into the table would show up in a
    // new read and not in the local copy.
    QCOMPARE(RivodeToolData::inputSchema(QStringLiteral("WRITE")), before);

    QString name = RivodeToolData::modelName(QStringLiteral("WRITE"));
    // Writing through the index needs a non-empty string, which namesOfAllKeys establishes for
    // WRITE.
    name[0] = QLatin1Char('X');
    QCOMPARE(RivodeToolData::modelName(QStringLiteral("WRITE")), QStringLiteral("Write"));
    QString text = RivodeToolData::description(QStringLiteral("WRITE"));
    text.append(QStringLiteral("tail"));
    QVERIFY(!RivodeToolData::description(QStringLiteral("WRITE")).endsWith(QStringLiteral("tail")));
}

// The moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file.
// It must come after the class, and without it the meta-object code would be missing when linking.
VORLEX_TEST_MAIN(TestRivodeToolData)
#include "tst_rivodetooldata.moc"
