/*
 * Checks the helper functions behind the Rivode tools and the registration that hooks them up to
 * the browser automation. Table cases come in pairs: a slot ending in _data fills rows, and QtTest
 * then runs the slot of the same name once per row, where QFETCH reads the columns. The
 * registration cases share process-wide state through BrowserAutomation::instance(), and they
 * leave its bus null at the end because the buses they hand it live on their own stack. The
 * workspace root is not put back, so a case that compares it sets it first.
 */
#include "core/browser/browserautomation.h"
#include "core/events/eventbus.h"
#include "core/tools/rivode/rivodetooldata.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// Text that does not parse, or whose top level is not an object, gives an empty object here
// instead of an error. A typo in a row's JSON would therefore test the empty argument list, so the
// literals have to be valid.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

class TestRivodeTools final : public QObject {
    Q_OBJECT
private slots:
    void registrationWithoutRegistryLeavesBrowserAlone();
    void registrationPointsBrowserAtBusAndRoot();
    void browserSettersFromAnotherThread();
    void fileToolDefinitions_data();
    void fileToolDefinitions();
    void baseDefOfUnknownKey();
    void pathArg_data();
    void pathArg();
    void firstGivenValue_data();
    void firstGivenValue();
    void hiddenIds();
    void replaceText_data();
    void replaceText();
    void resultForModel();
    void lockKey();
};

void TestRivodeTools::registrationWithoutRegistryLeavesBrowserAlone()
{
    // Two buses, so the pointer comparison at the end can tell which one the singleton holds: the
    // one set by hand or the one offered in deps.
    EventBus before;
    EventBus other;
    BrowserAutomation::instance()->setEventBus(&before);
    BrowserAutomation::instance()->setWorkspaceRoot(QStringLiteral("/kept"));
    WorkspaceService workspace(&other);
    RivodeToolDeps deps;
    deps.eventBus = &other;
    deps.workspaceService = &workspace;
    registerRivodeTools(nullptr, deps);
    QCOMPARE(BrowserAutomation::instance()->eventBus(), &before);
    QCOMPARE(BrowserAutomation::instance()->workspaceRoot(), QStringLiteral("/kept"));
    // The singleton outlives this function while `before` does not, so the pointer is taken out
    // before the bus is destroyed.
    BrowserAutomation::instance()->setEventBus(nullptr);
}

void TestRivodeTools::registrationPointsBrowserAtBusAndRoot()
{
    QTemporaryDir dir;
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(dir.path()).ok);
    ToolRegistry registry(nullptr, &bus, &workspace);
    RivodeToolDeps deps;
    deps.eventBus = &bus;
    deps.workspaceService = &workspace;
    deps.toolRegistry = &registry;
    registerRivodeTools(&registry, deps);
    QCOMPARE(BrowserAutomation::instance()->eventBus(), &bus);
    // The root is compared with what the service reports, not with dir.path(), so the check does
    // not depend on how the service spells the directory.
    QCOMPARE(BrowserAutomation::instance()->workspaceRoot(), workspace.root());
    // Without this the comparison of the two roots would also pass when both are empty.
    QVERIFY(!workspace.root().isEmpty());

    // A second registration adds nothing and keeps the earlier root when the
    // record has no workspace service.
    const QStringList names = registry.toolNames();
    RivodeToolDeps bare;
    registerRivodeTools(&registry, bare);
    QCOMPARE(registry.toolNames(), names);
    // Unlike the root, the bus follows the record even when it is null. This also leaves the
    // singleton without a pointer to this case's stack bus.
    QCOMPARE(BrowserAutomation::instance()->eventBus(), nullptr);
    QCOMPARE(BrowserAutomation::instance()->workspaceRoot(), workspace.root());
}

void TestRivodeTools::browserSettersFromAnotherThread()
{
    EventBus bus;
    // The lambda holds `bus` by reference, which works because the wait below joins the worker
    // while the bus is still in scope.
    std::unique_ptr<QThread> worker(QThread::create([&bus] {
        BrowserAutomation::instance()->setEventBus(&bus);
        BrowserAutomation::instance()->setWorkspaceRoot(QStringLiteral("/from/worker"));
    }));
    worker->start();
    // Besides limiting the case to ten seconds, the join orders the two threads: what the worker
    // wrote is visible to the getters called after it.
    QVERIFY(worker->wait(10000));
    QCOMPARE(BrowserAutomation::instance()->eventBus(), &bus);
    QCOMPARE(BrowserAutomation::instance()->workspaceRoot(), QStringLiteral("/from/worker"));
    BrowserAutomation::instance()->setEventBus(nullptr);
}

void TestRivodeTools::fileToolDefinitions_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("permission");
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("workspaceCapability");
    // String literals stream into a column as QString, which matches the declared column types.
    // ApplyPatch is the one row with a capability of its own, and the last column does not follow
    // the category: Glob and Ls are "search" tools that need "fs", while Grep needs "search".
    QTest::newRow("Read") << "READ" << "Read" << "file" << "fs.read" << QStringList() << "fs";
    QTest::newRow("Write") << "WRITE" << "Write" << "file" << "fs.write" << QStringList() << "fs";
    QTest::newRow("StrReplace") << "STR_REPLACE" << "StrReplace" << "file" << "fs.write" << QStringList() << "fs";
    QTest::newRow("ApplyPatch") << "APPLY_PATCH" << "ApplyPatch" << "file" << "fs.write"
                                << QStringList{QStringLiteral("write")} << "fs";
    QTest::newRow("Delete") << "DELETE" << "Delete" << "file" << "fs.delete" << QStringList() << "fs";
    QTest::newRow("Glob") << "GLOB" << "Glob" << "search" << "fs.read" << QStringList() << "fs";
    QTest::newRow("Ls") << "LS" << "Ls" << "search" << "fs.read" << QStringList() << "fs";
    QTest::newRow("Grep") << "GREP" << "Grep" << "search" << "fs.read" << QStringList() << "search";
    QTest::newRow("ReadLints") << "READ_LINTS" << "ReadLints" << "lsp" << "fs.read" << QStringList() << "lsp";
    QTest::newRow("EditNotebook") << "EDIT_NOTEBOOK" << "EditNotebook" << "file" << "fs.write" << QStringList() << "fs";
}

void TestRivodeTools::fileToolDefinitions()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(QString, category);
    QFETCH(QString, permission);
    QFETCH(QStringList, capabilities);
    QFETCH(QString, workspaceCapability);
    const ToolDefinition def = rivodeFileToolDefinition(key);
    QCOMPARE(def.name, name);
    // Description and schema are looked up under the same key, so the row checks that the
    // definition is tied to the right data entry and leaves the wording to that data.
    QCOMPARE(def.description, RivodeToolData::description(key));
    QCOMPARE(def.inputSchema, RivodeToolData::inputSchema(key));
    QVERIFY(def.outputSchema.isEmpty());
    QCOMPARE(def.version, 1);
    QCOMPARE(def.category, category);
    QCOMPARE(def.requiredPermissions, QStringList{permission});
    QCOMPARE(def.capabilities, capabilities);
    QCOMPARE(def.requiredWorkspaceCapabilities, QStringList{workspaceCapability});
    QCOMPARE(def.defaultTimeoutMs, 30000);
    QVERIFY(def.supportsCancellation);
}

void TestRivodeTools::baseDefOfUnknownKey()
{
    // An unknown key leaves the texts and the schema empty but still takes over the values passed
    // in, as the timeout of 5 shows. A caller can recognise the miss by the empty name.
    const ToolDefinition def = baseDef(QStringLiteral("NOPE"), {QStringLiteral("fs.read")}, {}, QStringLiteral("x"), 5,
                                       false);
    QVERIFY(def.name.isEmpty());
    QVERIFY(def.description.isEmpty());
    QVERIFY(def.inputSchema.isEmpty());
    QCOMPARE(def.defaultTimeoutMs, 5);
    // SHELL is a key that baseDef knows, as the next lines show, yet the file tool lookup answers
    // it with an empty definition because it is not a file tool.
    QVERIFY(rivodeFileToolDefinition(QStringLiteral("SHELL")).name.isEmpty());
    const ToolDefinition shell = baseDef(QStringLiteral("SHELL"), {}, {}, QStringLiteral("terminal"), 600000, true);
    QCOMPARE(shell.name, QStringLiteral("Shell"));
    QVERIFY(shell.capabilities.isEmpty());
}

void TestRivodeTools::pathArg_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("expected");
    // Blankness decides whether a value is skipped, but the value that is chosen comes back
    // untrimmed: "  a.txt " keeps its blanks.
    QTest::newRow("blank path, padded file_path kept as given") << obj(R"({"path":"  ","file_path":"  a.txt "})")
                                                                << "  a.txt ";
    // A number is passed over here and not turned into text, unlike in firstGiven, where 3.0
    // becomes "3".
    QTest::newRow("numeric path, target_directory") << obj(R"({"path":5,"target_directory":"src"})") << "src";
    QTest::newRow("none of the four") << obj(R"({"file":"x"})") << QString();
    QTest::newRow("target_file before target_directory")
        << obj(R"({"target_file":"f","target_directory":"d"})") << "f";
}

void TestRivodeTools::pathArg()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, expected);
    QCOMPARE(rivodePathArg(args), expected);
}

void TestRivodeTools::firstGivenValue_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("expected");
    // The four letters NULL are ordinary text to replace. Compare the last row, where a real JSON
    // null is skipped and old_text is used.
    QTest::newRow("NULL in capitals is a text") << obj(R"({"old_string":"NULL","old_text":"x"})") << "NULL";
    QTest::newRow("None with blanks kept as sent") << obj(R"({"old_string":" None ","old_text":"undefined"})")
                                                   << " None ";
    QTest::newRow("undefined is a text") << obj(R"({"old_text":"undefined"})") << "undefined";
    QTest::newRow("indented line with a line feed kept") << obj(R"({"old_string":"    x = None\n"})")
                                                         << "    x = None\n";
    QTest::newRow("blanks alone are a text") << obj(R"({"old_string":"  ","old_text":"y"})") << "  ";
    // An array stands for its first element, even when that is an empty string, so "later" is not
    // picked. An array without elements is treated as not given, as a row further down shows.
    QTest::newRow("array with empty first element")
        << obj(R"({"old_string":["","later"],"old_text":""})") << QString();
    QTest::newRow("boolean true") << obj(R"({"old_string":true})") << "true";
    QTest::newRow("array with null text") << obj(R"({"old_string":["null"]})") << "null";
    QTest::newRow("whole number") << obj(R"({"old_string":3.0})") << "3";
    QTest::newRow("fraction in an array") << obj(R"({"old_string":[2.5]})") << "2.5";
    QTest::newRow("object is passed over") << obj(R"({"old_string":{"a":1},"old_text":"y"})") << "y";
    QTest::newRow("array of objects is passed over") << obj(R"({"old_string":[{"a":1}],"old_text":"y"})") << "y";
    QTest::newRow("empty array is passed over") << obj(R"({"old_string":[],"old_text":"y"})") << "y";
    QTest::newRow("null is passed over") << obj(R"({"old_string":null,"old_text":" y "})") << " y ";
}

void TestRivodeTools::firstGivenValue()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, expected);
    QCOMPARE(firstGiven(args, {QStringLiteral("old_string"), QStringLiteral("old_text")}), expected);
}

void TestRivodeTools::hiddenIds()
{
    ToolExecutionContext ctx;
    ctx.conversationId = QStringLiteral(" conv-ctx ");
    // A blank argument falls back to the context's id, and a filled one wins over it. Both are
    // trimmed, so " conv-ctx " and " c1 " lose their blanks.
    QCOMPARE(conversationIdOf(obj(R"({"_conversation_id":"   "})"), ctx), QStringLiteral("conv-ctx"));
    QCOMPARE(conversationIdOf(obj(R"({"_conversation_id":" c1 "})"), ctx), QStringLiteral("c1"));
    QCOMPARE(taskIdOf(obj(R"({"_task_id":" t1 "})")), QStringLiteral("t1"));
    // A numeric id is not converted; it counts as no id.
    QCOMPARE(taskIdOf(obj(R"({"_task_id":7})")), QString());
}

void TestRivodeTools::replaceText_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("replaceAll");
    QTest::addColumn<bool>("staged");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("expected");
    // Zero takes the plural, and one switches both the noun and the verb: "1 occurrence ... has
    // been". The form for a single replacement gives no count.
    QTest::newRow("replace-all, none") << 0 << true << false << QString()
                                       << "0 occurrences in file a.txt have been updated.";
    QTest::newRow("replace-all, one") << 1 << true << false << QString()
                                      << "1 occurrence in file a.txt has been updated.";
    QTest::newRow("single, blank note") << 1 << false << false << "   " << "The file a.txt has been updated.";
    // The note follows after an empty line with its own blanks kept, while a note made up of
    // blanks adds nothing, as in the row above.
    QTest::newRow("single, note") << 1 << false << false << " kept as is "
                                  << "The file a.txt has been updated.\n\n kept as is ";
    QTest::newRow("staged")
        << 2 << true << true << QString()
        << QString::fromUtf8("2 occurrences in file a.txt have been updated. (staged for Accept \u2014 NOT written to disk "
                             "yet; Shell and other processes cannot see this file until the user clicks Accept)");
}

void TestRivodeTools::replaceText()
{
    QFETCH(int, count);
    QFETCH(bool, replaceAll);
    QFETCH(bool, staged);
    QFETCH(QString, note);
    QFETCH(QString, expected);
    QCOMPARE(strReplaceResultForModel(QStringLiteral("a.txt"), count, replaceAll, staged, note), expected);
    // A path holding placeholders stays as written.
    QVERIFY(strReplaceResultForModel(QStringLiteral("%2%1"), 3, true, false, QString()).contains(QStringLiteral("%2%1")));
}

void TestRivodeTools::resultForModel()
{
    ToolResult failed = ToolResult::fail(400, QStringLiteral("x"), QStringLiteral("bad"));
    failed.data.insert(QStringLiteral("before"), QStringLiteral("b"));
    const QJsonObject kept = failed.data;
    attachResultForModel(&failed, QStringLiteral("text"));
    // Attaching to a failed result leaves its data as it was, including "before". The null pointer
    // on the next line has to be accepted without a crash.
    QCOMPARE(failed.data, kept);
    attachResultForModel(nullptr, QStringLiteral("text"));

    ToolResult ok = ToolResult::success(obj(R"({"before":"a","after":"b","path":"p"})"));
    attachResultForModel(&ok, QStringLiteral("done"));
    // On success the bulky "before" and "after" entries are dropped, the path stays, and the
    // model's text is added.
    QCOMPARE(ok.data, obj(R"({"path":"p","result_for_model":"done"})"));

    const ToolResult fail = failForModel(404, QStringLiteral("not_found"), QStringLiteral("missing"));
    QVERIFY(!fail.ok);
    QCOMPARE(fail.status, 404);
    QCOMPARE(fail.errorCode, QStringLiteral("not_found"));
    QCOMPARE(fail.data.value(QStringLiteral("result_for_model")).toString(), QStringLiteral("missing"));
}

void TestRivodeTools::lockKey()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("a.txt")));
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(dir.path()).ok);
    // The expected key comes from the workspace's own resolution, so a temporary directory reached
    // through a symbolic link still compares equal.
    const QString absolute = workspace.resolvePath(QStringLiteral("a.txt"), PathAccess::Read).absolutePath;
    QVERIFY(!absolute.isEmpty());
    QCOMPARE(lockPathFor(&workspace, QStringLiteral("a.txt")), absolute);
    // The relative and the absolute spelling must give one key, or two calls on the same file
    // would take different locks.
    QCOMPARE(lockPathFor(&workspace, absolute), absolute);
    // A path that the workspace does not resolve, a blank one, or a missing workspace gives the
    // text back unchanged, so a caller still gets a key.
    QCOMPARE(lockPathFor(&workspace, QStringLiteral("/etc/passwd")), QStringLiteral("/etc/passwd"));
    QCOMPARE(lockPathFor(&workspace, QStringLiteral("  ")), QStringLiteral("  "));
    QCOMPARE(lockPathFor(nullptr, QStringLiteral("a.txt")), QStringLiteral("a.txt"));
}

// The .moc include that follows is needed because the Q_OBJECT class is declared in a .cpp and its
// meta-object code has to be compiled with it.
VORLEX_TEST_MAIN(TestRivodeTools)
#include "tst_rivodetools.moc"
