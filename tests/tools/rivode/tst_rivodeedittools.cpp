/*
 * Drives the agent's file-editing tools against a workspace folder on disk and checks what the
 * model is told, what lands in the file and what an undo brings back. A test seeds files, calls a
 * tool by its name through a registry, then compares the result's data with the bytes on disk. The
 * setting for applying agent writes decides the path: when on, an edit goes to the file; when off,
 * it waits in the pending-writes store and the file stays as it was. Undo tests give their calls
 * one task id, look up the checkpoint by that id and restore it. Setup rebuilds the workspace and
 * registry for each test row, and cleanup must drop the registry before closing the workspace it
 * points into. Tests of failing reads and removals build a second workspace and registry over a
 * backend that fails on demand.
 */
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/text/workspacetext.h"
#include "core/tools/fs/fsedittools.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/rivode/rivodeedittools.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/pendingwritesstore.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringConverter>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Suffix that a staged result adds to its sentence. The leading blank belongs to it, because tests
// append it straight after the full stop; in StrReplace it stands between the sentence and the
// blank line before the snippet. The comparison is exact, so a change of wording in the tools has
// to be made here too.
const QString kStaged = QStringLiteral(" (staged for Accept \u2014 NOT written to disk yet; Shell and other processes "
                                       "cannot see this file until the user clicks Accept)");

// Gives an empty string both when the key is missing and when the text is empty. A test that needs
// to know the key is absent therefore asks data.contains() instead.
QString modelText(const ToolResult &r)
{
    return r.data.value(QStringLiteral("result_for_model")).toString();
}

// Parse errors are not reported: malformed text becomes an empty object, so a typing slip in a row
// shows up as a tool complaining of missing arguments. The text ends at its first NUL, as with any
// C string.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A notebook of the given format with a code cell that ran and a markdown cell.
QByteArray notebookFixture(int minor)
{
    // The code cell holds its source as an array of lines, with the line feed kept on each line
    // but the last, while the markdown cell holds one plain string. Both shapes occur in
    // notebooks, and an edit has to read either. The outputs and the count of 3 are there to show
    // that an edit leaves them alone.
    QJsonObject code{{QStringLiteral("cell_type"), QStringLiteral("code")},
                     {QStringLiteral("metadata"), QJsonObject()},
                     {QStringLiteral("source"), QJsonArray{QStringLiteral("x = 1\n"), QStringLiteral("print(x)")}},
                     {QStringLiteral("outputs"), QJsonArray{QJsonObject{{QStringLiteral("output_type"), QStringLiteral("stream")},
                                                                        {QStringLiteral("name"), QStringLiteral("stdout")},
                                                                        {QStringLiteral("text"), QJsonArray{QStringLiteral("1\n")}}}}},
                     {QStringLiteral("execution_count"), 3}};
    QJsonObject markdown{{QStringLiteral("cell_type"), QStringLiteral("markdown")},
                         {QStringLiteral("metadata"), QJsonObject()},
                         {QStringLiteral("source"), QStringLiteral("# Title")}};
    // Cell ids entered the notebook format with 4.5, so a 4.4 fixture has none. editNotebook()
    // relies on the difference: a cell inserted into 4.5 must get an id, one inserted into 4.4
    // must not.
    if (minor >= 5) {
        code.insert(QStringLiteral("id"), QStringLiteral("c0de0001"));
        markdown.insert(QStringLiteral("id"), QStringLiteral("d0c00002"));
    }
    const QJsonObject notebook{{QStringLiteral("nbformat"), 4},
                               {QStringLiteral("nbformat_minor"), minor},
                               {QStringLiteral("metadata"), QJsonObject{{QStringLiteral("kernelspec"),
                                                                         QJsonObject{{QStringLiteral("name"), QStringLiteral("python3")}}}}},
                               {QStringLiteral("cells"), QJsonArray{code, markdown}}};
    // Qt's indented form steps by four blanks and ends in a closing brace and a line feed.
    // editNotebook() looks for both marks after an edit to see that the layout was kept.
    return QJsonDocument(notebook).toJson(QJsonDocument::Indented);
}

// Bytes that are not a JSON object, or have no cells array, come back as an empty array, so
// callers check the size before they trust an index.
QJsonArray cellsOf(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object().value(QStringLiteral("cells")).toArray();
}

// A local tree whose removals and reads can be made to fail, as a busy or
// locked file or a failing disk would make them.
class FailingBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    // Serves as switch and message at once: while empty, removals go to the real tree; any other
    // text makes each removal fail with that text and leaves the disk alone.
    QString removeFailure;
    QString readFailure;

    FileIoResult remove(const QString &path, bool recursive) override
    {
        if (!removeFailure.isEmpty())
            return FileIoResult::failure(QStringLiteral("io_error"), removeFailure);
        return ForwardingBackend::remove(path, recursive);
    }
    // The failure comes before the base class is asked, so the file can exist with good content
    // and still be unreadable. That keeps a read failure apart from a missing file.
    FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const override
    {
        if (!readFailure.isEmpty())
            return FileIoResult::failure(QStringLiteral("io_error"), readFailure);
        return ForwardingBackend::read(path, offset, maxBytes);
    }
};

} // namespace

// Qt Test runs the private slots in the order declared, and takes the rows for a slot from the one
// with the same name plus "_data". A renamed test whose data slot keeps the old name loses its
// rows. init() and cleanup() run around each row, not just each function, so rows may not lean on
// files left by earlier ones.
class TestRivodeEditTools : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void definitionsDeclareWrites();
    void write_data();
    void write();
    void writeStaged();
    void writeThroughLinkLeadingOut();
    void writeTwiceThenRestore();
    void strReplace_data();
    void strReplace();
    void strReplaceOnStagedText();
    void strReplaceFailureClipped();
    void applyPatch_data();
    void applyPatch();
    void applyPatchListStopsAtFailure();
    void applyPatchStaged();
    void applyPatchTooLarge();
    void largePatchKeepsWhatAReviewNeeds_data();
    void largePatchKeepsWhatAReviewNeeds();
    void applyPatchEncodings_data();
    void applyPatchEncodings();
    void editsKeepBytesOutside_data();
    void editsKeepBytesOutside();
    void deleteFile();
    void deleteRefusals_data();
    void deleteRefusals();
    void deleteFailures_data();
    void deleteFailures();
    void homeAndFileUriPaths_data();
    void homeAndFileUriPaths();
    void pathFormsRefused_data();
    void pathFormsRefused();
    void editNotebook_data();
    void editNotebook();
    void editNotebookNotAnObject_data();
    void editNotebookNotAnObject();
    void editNotebookKeepsBytes_data();
    void editNotebookKeepsBytes();
    void editNotebookStagedThenUndone();
    void editNotebookUndoneThroughCheckpoint();
    void fileToolsRefuseWhatIsNoFile_data();
    void fileToolsRefuseWhatIsNoFile();
    void folderFormsOfAFileRefused_data();
    void folderFormsOfAFileRefused();
    void applyPatchReplacesAsStrReplace_data();
    void applyPatchReplacesAsStrReplace();
    void namesAreExact_data();
    void namesAreExact();
    void patchElementsKeepTheCallsConversation();
    void restoreNamesFilesChangedSince();
    void madeFoldersGoOnRestore_data();
    void madeFoldersGoOnRestore();
    void adoptLeavesFilesChangedSince();
    void adoptKeepsASaveInTheGap();

private:
    // Both ids default to empty, for calls whose undo and ownership do not matter. A test that
    // restores must pass a task id, since the checkpoint is looked up by it.
    [[nodiscard]] ToolResult run(const QString &name, const QJsonObject &args, const QString &conversation = {},
                                 const QString &task = {});
    // Thirty-two hex digits without braces or hyphens. The checkpoint store is one shared
    // instance, so a fresh id per test keeps a lookup by task from finding the turn of another
    // test.
    [[nodiscard]] QString newId() const { return QUuid::createUuid().toString(QUuid::Id128); }

    // Holds tools wired to services of the application, hence built after the workspace is open
    // and dropped before it is closed.
    std::unique_ptr<ToolRegistry> m_registry;
};

void TestRivodeEditTools::initTestCase()
{
    // Granted once for the whole run. The tests that make their own registry hand it the same
    // permission engine, so these grants cover their calls as well; without them a refusal for
    // lack of permission would hide the error under test.
    grantPermissions({"fs.read", "fs.write", "fs.delete"});
}

void TestRivodeEditTools::init()
{
    openWorkspace();
    // The baseline is writing at once. Tests of review turn this off in their own body, after
    // init() has run.
    app()->settings()->setAgentAutoApplyWrites(true);
    // The registry has to exist before the dependencies are filled in, because it is itself one of
    // them: the tools registered below get a pointer back to the registry that holds them.
    m_registry = std::make_unique<ToolRegistry>(app()->permissionEngine(), app()->eventBus(), app()->workspaceService());
    RivodeToolDeps deps;
    deps.workspaceService = app()->workspaceService();
    deps.eventBus = app()->eventBus();
    deps.pendingWrites = app()->pendingWrites();
    deps.fileOperations = app()->fileOperations();
    deps.toolRegistry = m_registry.get();
    registerRivodeTools(m_registry.get(), deps);
}

void TestRivodeEditTools::cleanup()
{
    // Destroyed first, since its tools keep pointers to services working on the open workspace.
    m_registry.reset();
    // The settings belong to the application and outlive the test. A failing check returns from
    // the test body at once, so the value is put back here, where it happens after a failure too,
    // and not at the end of each staging test.
    app()->settings()->setAgentAutoApplyWrites(true);
    closeWorkspace();
}

ToolResult TestRivodeEditTools::run(const QString &name, const QJsonObject &args, const QString &conversation,
                                    const QString &task)
{
    // The ids travel in the options, beside the arguments. madeFoldersGoOnRestore() goes another
    // way and puts them into the arguments as _conversation_id and _task_id;
    // patchElementsKeepTheCallsConversation() shows that such keys inside a patch element do not
    // override the ids given here.
    ToolInvokeOptions options;
    options.conversationId = conversation;
    options.taskId = task;
    return m_registry->invoke(name, args, options);
}

void TestRivodeEditTools::definitionsDeclareWrites()
{
    // The effects are compared as a whole set, so a tool that gained a further effect beside
    // writing files would fail here as surely as one that lost it.
    for (const char *name : {"Write", "StrReplace", "ApplyPatch", "Delete", "EditNotebook"}) {
        const ToolDefinition def = m_registry->definition(QString::fromLatin1(name));
        QCOMPARE(def.name, QString::fromLatin1(name));
        QCOMPARE(def.effects, ToolEffects(ToolEffect::WritesFiles));
    }
    QCOMPARE(m_registry->definition(QStringLiteral("ApplyPatch")).capabilities, QStringList{QStringLiteral("write")});
    // A reading tool must declare the empty set of effects. The name is asked for in capitals on
    // purpose, unlike the spelling used for calls elsewhere in these tests.
    QCOMPARE(rivodeFileToolDefinition(QStringLiteral("READ")).effects, ToolEffects());
}

void TestRivodeEditTools::write_data()
{
    // Rows vary the keys under which a model may send the path and the text. "created" is false in
    // the one row that names the file the test writes beforehand.
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("created");

    QTest::newRow("file_path instead of path") << json(R"j({"file_path":"a.txt","contents":"one\n"})j") << "a.txt"
                                               << QByteArray("one\n") << true;
    // A path made of blanks alone counts as not given, so target_file is used. This is not
    // trimming: namesAreExact() shows that blanks around a real name stay part of it.
    QTest::newRow("blank path, target_file set") << json(R"j({"path":"  ","target_file":"b.txt","contents":"two"})j")
                                                 << "b.txt" << QByteArray("two") << true;
    // With both keys present the text comes from contents, and content is ignored without an
    // error.
    QTest::newRow("contents wins over content") << json(R"j({"path":"c.txt","contents":"kept","content":"dropped"})j")
                                                << "c.txt" << QByteArray("kept") << true;
    QTest::newRow("content alone") << json(R"j({"path":"d.txt","content":"only"})j") << "d.txt" << QByteArray("only")
                                   << true;
    // Two folder levels are missing here, and the write has to make both. The test also looks for
    // deep/er/deep, which would appear if the relative path were joined on twice.
    QTest::newRow("missing parent folders made") << json(R"j({"path":"deep/er/e.txt","contents":"e"})j")
                                                 << "deep/er/e.txt" << QByteArray("e") << true;
    QTest::newRow("existing file replaced") << json(R"j({"path":"old.txt","contents":"new"})j") << "old.txt"
                                            << QByteArray("new") << false;
}

void TestRivodeEditTools::write()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, created);
    // Written for each row, though one row alone replaces it. For the others it is a bystander.
    writeFile(ws(QStringLiteral("old.txt")), "old");
    const ToolResult r = run(QStringLiteral("Write"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws(file)), content);
    // The model gets the path relative to the workspace, as it gave it, not the absolute one.
    QCOMPARE(modelText(r), QStringLiteral("Wrote contents to ") + file);
    // The text a write replaced travels for its change card; nothing else of the file does.
    QCOMPARE(r.data.contains(QStringLiteral("before")), !created);
    if (!created)
        QCOMPARE(r.data.value(QStringLiteral("before")).toString(), QStringLiteral("old"));
    QVERIFY(!r.data.contains(QStringLiteral("after")));
    // Counted in bytes of the new content. For "one\n" this is 4.
    QCOMPARE(r.data.value(QStringLiteral("bytes_written")).toInteger(), content.size());
    QCOMPARE(r.data.value(QStringLiteral("created")).toBool(), created);
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), false);
    // Nothing but the file and its folders.
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("deep/er/deep"))));
}

void TestRivodeEditTools::writeStaged()
{
    // Disk and proposal differ, so the checks below can tell a staged write from one that went
    // through, and from one that was lost.
    writeFile(ws(QStringLiteral("s.txt")), "disk\n");
    app()->settings()->setAgentAutoApplyWrites(false);
    // A caller's own "apply" does not override the user's review.
    const ToolResult r = run(QStringLiteral("Write"),
                             json(R"j({"path":"s.txt","contents":"proposed\n","apply":true})j"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(modelText(r), QStringLiteral("Wrote contents to s.txt") + kStaged);
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), true);
    QCOMPARE(readAll(ws(QStringLiteral("s.txt"))), QByteArray("disk\n"));
    // The store is asked by absolute path, while the tool was called with a relative one; the tool
    // has to resolve the path before it stages.
    QCOMPARE(app()->pendingWrites()->contentIfStaged(ws(QStringLiteral("s.txt"))), QStringLiteral("proposed\n"));

    // An empty path is refused with no text for the model in the data. Failures that happen once
    // the path is known do carry one, as the tests of Delete and of long read errors show.
    const ToolResult missing = run(QStringLiteral("Write"), json(R"j({"path":"","contents":"x"})j"));
    QVERIFY(!missing.ok);
    QVERIFY(!missing.data.contains(QStringLiteral("result_for_model")));
}

// A folder link leading out of the workspace: no folder is made through it,
// and the write is refused.
void TestRivodeEditTools::writeThroughLinkLeadingOut()
{
    // Lies beside the workspace, under the base folder of the fixture, so a write that followed
    // the link would leave a trace that the listing below can find.
    const QString outside = m_base + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(QFile::link(outside, ws(QStringLiteral("out"))));
    // The first path would need a new folder behind the link, the second would put the file
    // straight into the link's target. They fail at different steps if the check comes too late:
    // the first after making "new", the second at the write.
    for (const QString &path : {QStringLiteral("out/new/x.txt"), QStringLiteral("out/x.txt")}) {
        const ToolResult r = run(QStringLiteral("Write"), {{QStringLiteral("path"), path},
                                                            {QStringLiteral("contents"), QStringLiteral("x")}});
        QVERIFY2(!r.ok, qPrintable(path));
    }
    // Hidden entries are listed as well, so a temporary file with a dot name left behind by a
    // refused write would be caught too.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // An absolute path outside in folders that do not exist yet.
    const ToolResult r = run(QStringLiteral("Write"), {{QStringLiteral("path"), m_base + QStringLiteral("/made/x.txt")},
                                                        {QStringLiteral("contents"), QStringLiteral("x")}});
    QVERIFY(!r.ok);
    // Write makes missing parent folders, so the check against the workspace root has to come
    // before that step. Done the other way round, the call would still fail but "made" would
    // remain.
    QVERIFY(!QFileInfo::exists(m_base + QStringLiteral("/made")));
}

void TestRivodeEditTools::writeTwiceThenRestore()
{
    // The content the restore must bring back. The file is changed twice after this, so the
    // checkpoint has to hold the state before the first change of the task and not be overwritten
    // by the second.
    writeFile(ws(QStringLiteral("w.txt")), "first\n");
    const QString conversation = newId();
    const QString task = newId();
    // Both writes share the task id. After the loop the file holds "third"; a checkpoint that kept
    // the latest state would restore "second" and fail the comparison below.
    for (const char *text : {"second\n", "third\n"}) {
        const ToolResult r = run(QStringLiteral("Write"),
                                 {{QStringLiteral("path"), QStringLiteral("w.txt")},
                                  {QStringLiteral("contents"), QString::fromLatin1(text)}},
                                 conversation, task);
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
    }
    // A file that did not exist before the task. Its undo is removal, not the writing back of an
    // empty file.
    const ToolResult fresh = run(QStringLiteral("Write"),
                                 json(R"j({"path":"fresh/n.txt","contents":"new"})j"), conversation, task);
    QVERIFY(fresh.ok);
    QCOMPARE(readAll(ws(QStringLiteral("w.txt"))), QByteArray("third\n"));
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    QString error;
    // The checkpoint id is found through the task. Success is read from the error string, which
    // must still be empty after the call.
    store->restore(store->checkpointIdForTask(task), app()->workspaceService(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(readAll(ws(QStringLiteral("w.txt"))), QByteArray("first\n"));
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("fresh/n.txt"))));
}

void TestRivodeEditTools::strReplace_data()
{
    // Each row gives the file, the arguments as a model might spell them, the file afterwards and
    // the first sentence of the answer.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("text");

    QTest::newRow("camel-case keys") << QByteArray("alpha\nbeta\n")
                                     << json(R"j({"file_path":"r.txt","oldString":"beta","newString":"gamma"})j")
                                     << QByteArray("alpha\ngamma\n") << "The file r.txt has been updated.";
    // Some callers wrap the whole argument set in a member named arguments. Here it is an object,
    // in the next row the same thing serialised as text; both have to be unpacked before the keys
    // are looked up.
    QTest::newRow("nested arguments object")
        << QByteArray("alpha\nbeta\n")
        << json(R"j({"arguments":{"path":"r.txt","old_string":"alpha","new_string":"omega"}})j")
        << QByteArray("omega\nbeta\n") << "The file r.txt has been updated.";
    QTest::newRow("nested arguments as text")
        << QByteArray("alpha\nbeta\n")
        << json(R"j({"arguments":"{\"path\":\"r.txt\",\"old_string\":\"beta\",\"new_string\":\"delta\"}"})j")
        << QByteArray("alpha\ndelta\n") << "The file r.txt has been updated.";
    // Two blanks are a valid text to search for. In "a  b" they occur once and become "_", giving
    // "a_b". Trimming the argument would leave nothing to find.
    QTest::newRow("blank old_string searched as it is")
        << QByteArray("a  b\n") << json(R"j({"path":"r.txt","old_string":"  ","new_string":"_"})j")
        << QByteArray("a_b\n") << "The file r.txt has been updated.";
    // An empty old_string counts as not given, so old_text supplies the search text. A blank one,
    // as in the row above, counts as given.
    QTest::newRow("empty old_string gives way to old_text")
        << QByteArray("one two\n") << json(R"j({"path":"r.txt","old_string":"","old_text":"two","new_string":"2"})j")
        << QByteArray("one 2\n") << "The file r.txt has been updated.";
    // For the replacement an empty string is a real value and means removal: "keep cut" loses "
    // cut". Empty thus has opposite meanings for the old and the new text.
    QTest::newRow("empty new_string deletes") << QByteArray("keep cut\n")
                                              << json(R"j({"path":"r.txt","old_string":" cut","new_string":""})j")
                                              << QByteArray("keep\n") << "The file r.txt has been updated.";
    // The wording changes with replace_all and gives the number of places, here the three x in "x
    // x x".
    QTest::newRow("replace_all counts") << QByteArray("x x x\n")
                                        << json(R"j({"path":"r.txt","old_string":"x","new_string":"y","replace_all":true})j")
                                        << QByteArray("y y y\n") << "3 occurrences in file r.txt have been updated.";
}

void TestRivodeEditTools::strReplace()
{
    QFETCH(QByteArray, before);
    QFETCH(QJsonObject, args);
    QFETCH(QByteArray, after);
    QFETCH(QString, text);
    writeFile(ws(QStringLiteral("r.txt")), before);
    const ToolResult r = run(QStringLiteral("StrReplace"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws(QStringLiteral("r.txt"))), after);
    // The snippet is taken from the result and then expected inside the text for the model, so the
    // test fixes how the two fit together without fixing how much context the snippet shows. The
    // check for a non-blank snippet keeps the comparison from passing on two empty strings.
    const QString snippet = r.data.value(QStringLiteral("snippet")).toString();
    QVERIFY(!snippet.trimmed().isEmpty());
    QCOMPARE(modelText(r), text + QStringLiteral("\n\n") + snippet);
    // Unlike Write on an existing file, StrReplace does not send the replaced text along in its
    // data.
    QVERIFY(!r.data.contains(QStringLiteral("before")));
    QVERIFY(!r.data.contains(QStringLiteral("after")));
}

void TestRivodeEditTools::strReplaceOnStagedText()
{
    // "beta" exists in the staged text alone. That the replacement finds it proves that StrReplace
    // reads the pending text and not the file, which still says "alpha".
    writeFile(ws(QStringLiteral("st.txt")), "alpha\n");
    app()->settings()->setAgentAutoApplyWrites(false);
    QVERIFY(run(QStringLiteral("Write"), json(R"j({"path":"st.txt","contents":"beta\n"})j")).ok);
    const ToolResult r = run(QStringLiteral("StrReplace"),
                             json(R"j({"path":"st.txt","old_string":"beta","new_string":"gamma"})j"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), true);
    QCOMPARE(modelText(r), QStringLiteral("The file st.txt has been updated.") + kStaged + QStringLiteral("\n\n")
                               + r.data.value(QStringLiteral("snippet")).toString());
    QCOMPARE(readAll(ws(QStringLiteral("st.txt"))), QByteArray("alpha\n"));
    // The second edit replaces the pending text; the user then reviews "gamma", the sum of both
    // edits, against the file.
    QCOMPARE(app()->pendingWrites()->contentIfStaged(ws(QStringLiteral("st.txt"))), QStringLiteral("gamma\n"));
}

// A long failure reaches the model cut at a line break, the result's own
// message whole; the path is checked before anything else.
void TestRivodeEditTools::strReplaceFailureClipped()
{
    // A workspace, bus and registry of its own over the same root folder, so that the failing
    // backend never touches the services the other tests share.
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(m_root).ok);
    // The plain pointer is kept after the backend is handed over, because the test goes on to
    // change the failure text between calls.
    auto *backend = new FailingBackend;
    workspace.setFileBackend(backend);
    ToolRegistry registry(app()->permissionEngine(), &bus, &workspace);
    RivodeToolDeps deps;
    deps.workspaceService = &workspace;
    deps.eventBus = &bus;
    registerRivodeTools(&registry, deps);

    QString message;
    for (int i = 0; message.size() < 2000; ++i)
        message += QStringLiteral("line %1 ").arg(i, 2, 10, QLatin1Char('0')).leftJustified(69, QLatin1Char('.'))
            + QLatin1Char('\n');
    message.truncate(2000);
    backend->readFailure = message;
    writeFile(ws(QStringLiteral("big.txt")), "text\n");
    const ToolResult r = registry.invoke(QStringLiteral("StrReplace"),
                                         json(R"j({"path":"big.txt","old_string":"text","new_string":"other"})j"));
    QVERIFY(!r.ok);
    // The error message keeps its full 2000 characters; clipping applies to the copy for the model
    // only.
    QCOMPARE(r.errorMessage, message);
    // Twelve lines of 70 characters fit in 900; the cut falls at the twelfth line feed.
    QCOMPARE(modelText(r), message.left(839) + QStringLiteral("\n\u2026"));

    // Exactly 900 characters, the longest text that goes through uncut. It comes back whole and
    // without the ellipsis, which fixes the limit as inclusive.
    backend->readFailure = message.left(900);
    const ToolResult exact = registry.invoke(QStringLiteral("StrReplace"),
                                             json(R"j({"path":"big.txt","old_string":"text","new_string":"other"})j"));
    QCOMPARE(modelText(exact), message.left(900));

    // The backend is still set to fail its reads. The answer is nevertheless the one about the
    // path, so the file was not read first; a blank path counts as missing.
    const ToolResult noPath = registry.invoke(QStringLiteral("StrReplace"),
                                              json(R"j({"path":" ","old_string":"a","new_string":"b"})j"));
    QCOMPARE(noPath.status, 400);
    QCOMPARE(noPath.errorMessage, QStringLiteral("path is required (also accepts file_path / target_file)"));
    QVERIFY(!noPath.data.contains(QStringLiteral("result_for_model")));
}

void TestRivodeEditTools::applyPatch_data()
{
    // "after" is what p.txt must hold, whatever file the row's patch names. The "text" column has
    // three readings: whole answer, prefix or error code.
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("text");

    const QByteArray patched("alpha\nBETA\ngamma\n");
    // A full patch for one file. Inside the hunk a leading blank marks context, a minus the line
    // to remove and a plus the line to add, so "alpha" and "gamma" have to match the file while
    // "beta" becomes "BETA".
    const QString update = QStringLiteral("*** Begin Patch\n*** Update File: p.txt\n@@\n alpha\n-beta\n+BETA\n gamma\n*** End Patch");
    // The single form answers like StrReplace, with a blank line and a snippet after the sentence,
    // hence the prefix match. The patch-text rows further down expect the sentence and nothing
    // after it.
    QTest::newRow("single replacement") << json(R"j({"path":"p.txt","old_string":"beta","new_string":"BETA"})j")
                                        << patched << "The file p.txt has been updated.\n\n*";
    // old_text is used since there is no old_string, but new_string wins over new_text although it
    // is empty. "beta" goes together with its line feed, so no blank line is left between alpha
    // and gamma.
    QTest::newRow("single, new_string empty beats new_text")
        << json(R"j({"path":"p.txt","old_text":"beta\n","new_string":"","new_text":"ignored"})j")
        << QByteArray("alpha\ngamma\n") << "The file p.txt has been updated.*";
    // The two elements use different key names, and the second works on the file as the first left
    // it. A list answers with an empty text for the model; its data carry the count and the
    // applied flag.
    QTest::newRow("list of replacements")
        << json(R"j({"patches":[{"path":"p.txt","old_string":"alpha","new_string":"ALPHA"},
                               {"path":"p.txt","old_text":"gamma","new_text":"GAMMA"}]})j")
        << QByteArray("ALPHA\nbeta\nGAMMA\n") << "";
    QTest::newRow("patch text") << QJsonObject{{QStringLiteral("patch"), update}} << patched
                                << "The file p.txt has been updated.";
    // The patch text is accepted under three keys; these rows send the same text under each and
    // must get the same file and answer.
    QTest::newRow("patch text as diff") << QJsonObject{{QStringLiteral("diff"), update}} << patched
                                        << "The file p.txt has been updated.";
    QTest::newRow("patch text as input") << QJsonObject{{QStringLiteral("input"), update}} << patched
                                         << "The file p.txt has been updated.";
    // A file header with no hunk is a success that does nothing, marked by the "unchanged" flag,
    // and not an error.
    QTest::newRow("update without hunks changes nothing")
        << QJsonObject{{QStringLiteral("patch"), QStringLiteral("*** Begin Patch\n*** Update File: p.txt\n*** End Patch")}}
        << QByteArray("alpha\nbeta\ngamma\n") << "No changes to the file were made.";
    // Here p.txt must stay as it is, and the new file is checked separately in the test. Its
    // folder does not exist yet. The added line gets a line feed, so the file reads "new\n".
    QTest::newRow("add file") << QJsonObject{{QStringLiteral("patch"),
                                              QStringLiteral("*** Begin Patch\n*** Add File: sub/n.txt\n+new\n*** End Patch")}}
                              << QByteArray("alpha\nbeta\ngamma\n")
                              << "Success. Updated the following files:\nA sub/n.txt";
    // An empty old_string does not select the single form, and with no list and no patch text left
    // to try, the call is refused as a whole. The next row differs: there is a patch text, but it
    // names no file, which gives another code.
    QTest::newRow("empty old_string falls through") << json(R"j({"path":"p.txt","old_string":"","new_string":"x"})j")
                                                    << QByteArray("alpha\nbeta\ngamma\n") << "!invalid_input";
    QTest::newRow("no header") << QJsonObject{{QStringLiteral("patch"), QStringLiteral("*** Begin Patch\n*** End Patch")}}
                               << QByteArray("alpha\nbeta\ngamma\n") << "!invalid_patch";
}

// A text ending in "*" is matched as a prefix; "!" names the failure code.
void TestRivodeEditTools::applyPatch()
{
    QFETCH(QJsonObject, args);
    QFETCH(QByteArray, after);
    QFETCH(QString, text);
    writeFile(ws(QStringLiteral("p.txt")), "alpha\nbeta\ngamma\n");
    const ToolResult r = run(QStringLiteral("ApplyPatch"), args);
    // Compared before the refusals are split off, so a refused row also proves that nothing was
    // written.
    QCOMPARE(readAll(ws(QStringLiteral("p.txt"))), after);
    if (text.startsWith(QLatin1Char('!'))) {
        QVERIFY(!r.ok);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.errorCode, text.mid(1));
        return;
    }
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(!r.data.contains(QStringLiteral("before")));
    if (text.endsWith(QLatin1Char('*')))
        QVERIFY2(modelText(r).startsWith(text.chopped(1)), qPrintable(modelText(r)));
    else
        QCOMPARE(modelText(r), text);
    // Two elements were sent and both went through.
    if (args.contains(QStringLiteral("patches"))) {
        QCOMPARE(r.data.value(QStringLiteral("count")).toInt(), 2);
        QCOMPARE(r.data.value(QStringLiteral("applied")).toBool(), true);
    }
    if (text.startsWith(QLatin1String("Success")))
        QCOMPARE(readAll(ws(QStringLiteral("sub/n.txt"))), QByteArray("new\n"));
    if (text.startsWith(QLatin1String("No changes")))
        QCOMPARE(r.data.value(QStringLiteral("unchanged")).toBool(), true);
    // The data of a patch-text call name the file it touched, so a caller need not parse the patch
    // again.
    if (args.contains(QStringLiteral("patch")) || args.contains(QStringLiteral("diff")))
        QCOMPARE(r.data.value(QStringLiteral("path")).toString().isEmpty(), false);
}

// A list is worked through in order and is not undone as a whole: the first element stays written,
// the second fails, the third is never tried. The answer carries the error of the failing element,
// so whoever handles it must not take a failure to mean an unchanged workspace.
void TestRivodeEditTools::applyPatchListStopsAtFailure()
{
    writeFile(ws(QStringLiteral("a.txt")), "one\n");
    writeFile(ws(QStringLiteral("b.txt")), "two\n");
    writeFile(ws(QStringLiteral("c.txt")), "three\n");
    const ToolResult r = run(QStringLiteral("ApplyPatch"), json(R"j({"patches":[
        {"path":"a.txt","old_string":"one","new_string":"1"},
        {"path":"b.txt","old_string":"absent","new_string":"2"},
        {"path":"c.txt","old_string":"three","new_string":"3"}]})j"));
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("text_not_found"));
    // Written before the failure and left so; "1" here and "three" in c.txt together pin the
    // stopping point.
    QCOMPARE(readAll(ws(QStringLiteral("a.txt"))), QByteArray("1\n"));
    QCOMPARE(readAll(ws(QStringLiteral("b.txt"))), QByteArray("two\n"));
    QCOMPARE(readAll(ws(QStringLiteral("c.txt"))), QByteArray("three\n"));
}

void TestRivodeEditTools::applyPatchStaged()
{
    writeFile(ws(QStringLiteral("a.txt")), "one\ntwo\n");
    app()->settings()->setAgentAutoApplyWrites(false);
    // The element's own "apply" is true, and the setting still wins. "staged" and "applied" are
    // reported as opposites.
    ToolResult r = run(QStringLiteral("ApplyPatch"),
                       json(R"j({"patches":[{"path":"a.txt","old_string":"one","new_string":"1","apply":true}]})j"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), true);
    QCOMPARE(r.data.value(QStringLiteral("applied")).toBool(), false);
    QCOMPARE(readAll(ws(QStringLiteral("a.txt"))), QByteArray("one\ntwo\n"));

    // A patch text builds on the staged text.
    r = run(QStringLiteral("ApplyPatch"),
            {{QStringLiteral("patch"),
              QStringLiteral("*** Begin Patch\n*** Update File: a.txt\n@@\n 1\n-two\n+2\n*** End Patch")}});
    // The hunk's context line "1" and the removed "two" occur together in the pending text only,
    // since the file still starts with "one". Success therefore shows which text the hunk was
    // matched against.
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The text for the model stays the plain sentence here, without the staged suffix; that the
    // change is pending is told by the flag in the data.
    QCOMPARE(modelText(r), QStringLiteral("The file a.txt has been updated."));
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), true);
    QCOMPARE(readAll(ws(QStringLiteral("a.txt"))), QByteArray("one\ntwo\n"));
    QCOMPARE(app()->pendingWrites()->contentIfStaged(ws(QStringLiteral("a.txt"))), QStringLiteral("1\n2\n"));
}

void TestRivodeEditTools::applyPatchTooLarge()
{
    // resize() sets the length without the test having to write 40 MiB of content. 40LL << 20 is
    // 41,943,040 bytes, and the long long literal keeps the type the same as that of the size
    // compared at the end.
    QFile big(ws(QStringLiteral("big.txt")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(40LL << 20));
    big.close();
    const ToolResult r = run(QStringLiteral("ApplyPatch"),
                             {{QStringLiteral("patch"),
                               QStringLiteral("*** Begin Patch\n*** Update File: big.txt\n@@\n-a\n+b\n*** End Patch")}});
    QCOMPARE(r.status, 400);
    // The hunk's line "a" is not in the file either. The size is what gets reported, so it is
    // checked before the hunk is matched.
    QCOMPARE(r.errorCode, QStringLiteral("too_large"));
    QCOMPARE(r.errorMessage, QStringLiteral("Target file exceeds the edit size cap"));
    QCOMPARE(QFileInfo(ws(QStringLiteral("big.txt"))).size(), 40LL << 20);
}

void TestRivodeEditTools::largePatchKeepsWhatAReviewNeeds_data()
{
    // "mark" goes in front of the file's text. The staged row changes the route: the event, the
    // file and the pending entry are each checked for what that route must hold.
    QTest::addColumn<bool>("autoApply");
    QTest::addColumn<QByteArray>("mark");
    QTest::newRow("written at once") << true << QByteArray();
    QTest::newRow("written at once, with a byte-order mark") << true << QByteArray("\xEF\xBB\xBF");
    QTest::newRow("staged for review") << false << QByteArray();
}

// A patch of a file longer than the events carry: the event holds the head
// of the text before and says it was cut, and a review puts back all of it.
void TestRivodeEditTools::largePatchKeepsWhatAReviewNeeds()
{
    QFETCH(bool, autoApply);
    QFETCH(QByteArray, mark);
    // Grown until it is past the event limit by more than 1000 bytes, so the cut is certain. The
    // line to be edited comes last and thus lies beyond the cut: the event's text alone could not
    // restore it.
    QByteArray body;
    for (int i = 0; body.size() <= FsTools::kEventTextLimit + 1000; ++i)
        body += "line " + QByteArray::number(i) + '\n';
    body += "last\n";
    const QString path = ws(QStringLiteral("big.txt"));
    writeFile(path, mark + body);
    app()->settings()->setAgentAutoApplyWrites(autoApply);
    // Taken before the call, so the count of events further down covers this call only and not
    // those of earlier tests on the same bus.
    const qint64 after = app()->eventBus()->latestSeq();
    const ToolResult r = run(QStringLiteral("ApplyPatch"),
                             {{QStringLiteral("patch"),
                               QStringLiteral("*** Begin Patch\n*** Update File: big.txt\n@@\n-last\n"
                                              "+LAST \u00fc\u4e2d\n*** End Patch")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Longer in bytes than in characters: the new bytes outgrow the old.
    QByteArray edited = body;
    // "last\n" is 5 bytes and its replacement 11, though just 8 characters: the umlaut takes two
    // bytes and the Chinese sign three. Code that sized the output by characters would lose the
    // end of the file. The other lines begin with "line", so this replaces one place.
    edited.replace("last\n", "LAST \xc3\xbc\xe4\xb8\xad\n");
    const QList<BusEvent> events =
        eventsOfType(autoApply ? QStringLiteral("workspace.file_written") : QStringLiteral("workspace.file_staged"), after);
    // Exactly one event for the route taken; the filter above picks the written or the staged
    // type.
    QCOMPARE(events.size(), 1);
    const QJsonObject payload = events.constFirst().payload;
    // The byte-order mark appears in the text as the single character U+FEFF and counts toward the
    // limit, so with a mark the event holds one character less of the body.
    const QString before = (mark.isEmpty() ? QString() : QString(QChar(0xFEFF))) + QString::fromUtf8(body);
    QCOMPARE(payload.value(QStringLiteral("before")).toString(), before.left(FsTools::kEventTextLimit));
    QCOMPARE(payload.value(QStringLiteral("before_truncated")).toBool(), true);
    QCOMPARE(payload.value(QStringLiteral("after_truncated")).toBool(), true);
    if (autoApply) {
        QCOMPARE(readAll(path), mark + edited);
        return;
    }
    // Under review the file keeps its old bytes, while the pending entry holds the text before in
    // full. The limit is one of the events, not of the store, otherwise a rejected or compared
    // change would lose its tail.
    QCOMPARE(readAll(path), mark + body);
    QCOMPARE(app()->pendingWrites()->get(path).before, before);
    QCOMPARE(app()->pendingWrites()->contentIfStaged(path).toUtf8(), mark + edited);
}

void TestRivodeEditTools::applyPatchEncodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    // The byte E9 followed by a line feed is no valid UTF-8 sequence. "alpha", the line to be
    // changed, is plain ASCII, so the edit could be made; the refusal is about the rest of the
    // file.
    QTest::newRow("Latin-1") << QByteArray("caf\xe9\nalpha\n")
                             << QString::fromLatin1(RivodeStrReplace::kInvalidUtf8EditError);
    // The encoder is told to write its mark, so the bytes begin with FF FE. That is what lets this
    // file be named as UTF-16 in the message instead of merely as invalid UTF-8.
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    QTest::newRow("UTF-16 with its mark") << QByteArray(utf16(QStringLiteral("caf\u00e9\nalpha\n")))
                                          << QString::fromLatin1(RivodeStrReplace::kUtf16BomError);
}

// A file that is not UTF-8 is refused, not written back with U+FFFD for its bytes.
void TestRivodeEditTools::applyPatchEncodings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    writeFile(ws(QStringLiteral("enc.txt")), bytes);
    const ToolResult r = run(QStringLiteral("ApplyPatch"),
                             {{QStringLiteral("patch"),
                               QStringLiteral("*** Begin Patch\n*** Update File: enc.txt\n@@\n-alpha\n+beta\n*** End Patch")}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 400);
    // Both rows share status and code; the message alone tells them apart.
    QCOMPARE(r.errorCode, QStringLiteral("encoding_error"));
    QCOMPARE(r.errorMessage, message);
    QCOMPARE(readAll(ws(QStringLiteral("enc.txt"))), bytes);
}

void TestRivodeEditTools::editsKeepBytesOutside_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    // The names are joined with the tool's to make the row name. The NUL case passes its length of
    // 9 by hand, because a QByteArray made from a plain literal would end at the NUL and the file
    // would not be binary at all.
    struct Case {
        const char *name;
        QByteArray before;
        QByteArray after;
    };
    // Each edit turns the line y=2 into y=3; an empty result is a refusal.
    const QList<Case> cases{
        {"BOM, change on another line", QByteArray("\xEF\xBB\xBFx=1\ny=2\n"), QByteArray("\xEF\xBB\xBFx=1\ny=3\n")},
        {"bare CR inside a line", QByteArray("10%\r20%\ny=2\n"), QByteArray("10%\r20%\ny=3\n")},
        {"CR-only file", QByteArray("x=1\ry=2\rz=3\r"), QByteArray("x=1\ry=3\rz=3\r")},
        {"CRLF file with one lone LF", QByteArray("x=1\r\nw=0\ny=2\r\nz\r\n"), QByteArray("x=1\r\nw=0\ny=3\r\nz\r\n")},
        {"file holding a NUL", QByteArray("x=1\0\ny=2\n", 9), QByteArray()},
    };
    // Five ways of editing times five files give 25 rows. The first two names both run ApplyPatch
    // and differ by the word "staged" at their end, which the test reads to turn review on.
    for (const char *tool : {"ApplyPatch update", "ApplyPatch update, staged", "StrReplace", "fs.replace_text",
                             "fs.apply_patch"}) {
        for (const Case &c : cases)
            QTest::addRow("%s: %s", tool, c.name) << QString::fromLatin1(tool) << c.before << c.after;
    }
}

// Every edit tool reads and writes a file the same way: the bytes outside the
// edit come back as they were, and a binary file is refused untouched.
void TestRivodeEditTools::editsKeepBytesOutside()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const QString path = ws(QStringLiteral("e.txt"));
    writeFile(path, before);
    // The fs tools take old_text and new_text. The same object serves as the arguments of one and
    // as the list element of the other.
    const QJsonObject replace{{QStringLiteral("path"), QStringLiteral("e.txt")},
                              {QStringLiteral("old_text"), QStringLiteral("y=2")},
                              {QStringLiteral("new_text"), QStringLiteral("y=3")}};
    // The route is read from the row's name, so renaming the rows above changes what is run.
    const bool staged = tool.endsWith(QLatin1String("staged"));
    if (staged)
        app()->settings()->setAgentAutoApplyWrites(false);
    ToolResult r;
    if (tool.startsWith(QLatin1String("ApplyPatch"))) {
        r = run(QStringLiteral("ApplyPatch"),
                {{QStringLiteral("patch"),
                  QStringLiteral("*** Begin Patch\n*** Update File: e.txt\n@@\n-y=2\n+y=3\n*** End Patch")}});
    } else if (tool == QLatin1String("StrReplace")) {
        r = run(QStringLiteral("StrReplace"), json(R"j({"path":"e.txt","old_string":"y=2","new_string":"y=3"})j"));
    } else if (tool == QLatin1String("fs.replace_text")) {
        // Built and executed directly, without the registry, with an empty context.
        // FsReplaceTextTool is given the pending-writes store; the patch tool in the branch below
        // takes just the workspace and the bus.
        FsReplaceTextTool replaceText(app()->workspaceService(), app()->eventBus(), app()->pendingWrites());
        r = replaceText.execute(replace, ToolExecutionContext());
    } else {
        FsApplyPatchTool applyPatch(app()->workspaceService(), app()->eventBus());
        r = applyPatch.execute({{QStringLiteral("patches"), QJsonArray{replace}}}, ToolExecutionContext());
    }
    // An empty "after" stands for the binary file. It must be refused by all five ways with the
    // same code, stay as it was and leave no pending entry behind.
    if (after.isEmpty()) {
        QVERIFY(!r.ok);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.errorCode, QStringLiteral("is_binary"));
        QCOMPARE(readAll(path), before);
        QVERIFY(!app()->pendingWrites()->has(path));
        return;
    }
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    if (!staged) {
        QCOMPARE(readAll(path), after);
        return;
    }
    QCOMPARE(readAll(path), before);
    QCOMPARE(app()->pendingWrites()->contentIfStaged(path).toUtf8(), after);
    // A second patch builds on the staged text and keeps its bytes too.
    r = run(QStringLiteral("ApplyPatch"),
            {{QStringLiteral("patch"),
              QStringLiteral("*** Begin Patch\n*** Update File: e.txt\n@@\n-y=3\n+y=2\n*** End Patch")}});
    // The way back, from y=3 to y=2 on the pending text, has to give the first bytes again. A mark
    // dropped or a line ending changed in either pass would show here, for instance "x=1\r\nw=0\n"
    // turned into uniform endings.
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(app()->pendingWrites()->contentIfStaged(path).toUtf8(), before);
}

void TestRivodeEditTools::deleteFile()
{
    // A size with four different digits, so the number in the answer can be recognised as this
    // file's.
    const QByteArray content(1234, 'd');
    writeFile(ws(QStringLiteral("src/a.txt")), content);
    writeFile(ws(QStringLiteral("src/b.txt")), "b");
    const QString conversation = newId();
    const QString task = newId();
    // Both deletions share one task, and the second names its file through target_file. One
    // restore must therefore bring back two files.
    ToolResult r = run(QStringLiteral("Delete"), json(R"j({"path":"src/a.txt"})j"), conversation, task);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(modelText(r), QStringLiteral("Successfully deleted file: src/a.txt (1234 bytes)"));
    QCOMPARE(r.data.value(QStringLiteral("path")).toString(), QStringLiteral("src/a.txt"));
    QCOMPARE(r.data.value(QStringLiteral("file_size")).toInteger(), 1234);
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("src/a.txt"))));

    r = run(QStringLiteral("Delete"), json(R"j({"target_file":"src/b.txt"})j"), conversation, task);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("src/b.txt"))));

    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    QString error;
    store->restore(store->checkpointIdForTask(task), app()->workspaceService(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The content comes from the checkpoint alone, since the file no longer exists. This is why
    // Delete refuses files too large for a snapshot, as deleteRefusals_data() shows.
    QCOMPARE(readAll(ws(QStringLiteral("src/a.txt"))), content);
    QCOMPARE(readAll(ws(QStringLiteral("src/b.txt"))), QByteArray("b"));
}

void TestRivodeEditTools::deleteRefusals_data()
{
    // Each row is one path that Delete must not touch, with the status, code and message expected
    // for it.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("folder") << "src" << 400 << "not_file" << "Path is not a file (directory): src";
    QTest::newRow("missing file") << "src/none.txt" << 404 << "file_not_found" << "File not found: src/none.txt";
    // The path climbs out of the root to a file that exists there. The code is "rejected", not
    // "file_not_found", so the answer does not depend on whether anything is there.
    QTest::newRow("outside path") << "../outside.txt" << 400 << "rejected"
                                  << "File deletion rejected: Path escapes the workspace root";
    // The target lies inside the workspace and is an ordinary file, yet the link is refused: it is
    // judged by what the name itself is, not by what it leads to. The dangling link in the next
    // row gets the same answer and not "missing".
    QTest::newRow("link to an inside file") << "src/link.txt" << 400 << "not_file"
                                            << "Path is not a file (symlink): src/link.txt";
    QTest::newRow("dangling link") << "src/dangling.txt" << 400 << "not_file"
                                   << "Path is not a file (symlink): src/dangling.txt";
    QTest::newRow("too large to keep for undo") << "src/huge.bin" << 400 << "too_large_to_checkpoint"
                                                << "File is too large to delete with undo (over 5 MiB): src/huge.bin";
    // The one row without a text for the model, which the test skips for an empty path.
    QTest::newRow("no path") << "" << 400 << "invalid_path" << "path is required";
}

void TestRivodeEditTools::deleteRefusals()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, text);
    // The whole set is laid out for each row, not just the entry the row names, so the checks at
    // the end can show that a refused call did not hit a neighbour, such as the target of the
    // link.
    writeFile(ws(QStringLiteral("src/a.txt")), "target");
    writeFile(m_base + QStringLiteral("/outside.txt"), "outside");
    QVERIFY(QFile::link(QStringLiteral("a.txt"), ws(QStringLiteral("src/link.txt"))));
    QVERIFY(QFile::link(QStringLiteral("gone.txt"), ws(QStringLiteral("src/dangling.txt"))));
    QFile huge(ws(QStringLiteral("src/huge.bin")));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    // One byte above the snapshot limit, the smallest size that has to be refused.
    QVERIFY(huge.resize(AgentCheckpointStore::kSnapshotLimit + 1));
    huge.close();

    const ToolResult r = run(QStringLiteral("Delete"), {{QStringLiteral("path"), path}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(r.errorMessage, text);
    if (!path.isEmpty())
        QCOMPARE(modelText(r), text);
    QCOMPARE(readAll(ws(QStringLiteral("src/a.txt"))), QByteArray("target"));
    QCOMPARE(readAll(m_base + QStringLiteral("/outside.txt")), QByteArray("outside"));
    // isSymLink() asks about the link itself, so it holds for the dangling one too, where exists()
    // would say false.
    QVERIFY(QFileInfo(ws(QStringLiteral("src/link.txt"))).isSymLink());
    QVERIFY(QFileInfo(ws(QStringLiteral("src/dangling.txt"))).isSymLink());
    QCOMPARE(QFileInfo(ws(QStringLiteral("src/huge.bin"))).size(), AgentCheckpointStore::kSnapshotLimit + 1);
}

void TestRivodeEditTools::deleteFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("text");
    // The capitals show that the word is recognised whatever its case. The system's own wording is
    // replaced by a short sentence with the path.
    QTest::newRow("busy") << "Device or resource BUSY" << "File is busy: a.txt";
    QTest::newRow("denied") << "Permission denied" << "Permission denied: a.txt";
    // Text that matches neither known case is passed on after the path, so the reason is not lost.
    QTest::newRow("other") << "disk on fire" << "Error deleting file a.txt: disk on fire";
}

// Removals refused by the file system (the tests run as root, so permission
// bits deny nothing): the message is rewritten, status and code kept.
void TestRivodeEditTools::deleteFailures()
{
    QFETCH(QString, failure);
    QFETCH(QString, text);
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(m_root).ok);
    auto *backend = new FailingBackend;
    workspace.setFileBackend(backend);
    // Delete does its work through this service, so the service has to stand on the workspace with
    // the failing backend; the application's own would remove the file.
    FileOperationsService operations(&workspace, &bus);
    ToolRegistry registry(app()->permissionEngine(), &bus, &workspace);
    RivodeToolDeps deps;
    deps.workspaceService = &workspace;
    deps.fileOperations = &operations;
    registerRivodeTools(&registry, deps);

    writeFile(ws(QStringLiteral("a.txt")), "a");
    // Set after the file has been written, so the file exists and the removal itself is what
    // fails.
    backend->removeFailure = failure;
    const ToolResult r = registry.invoke(QStringLiteral("Delete"), json(R"j({"path":"a.txt"})j"));
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, QStringLiteral("io_error"));
    QCOMPARE(r.errorMessage, text);
    QCOMPARE(modelText(r), text);
    // Still there with its content: a failed removal must not leave a half-done state.
    QCOMPARE(readAll(ws(QStringLiteral("a.txt"))), QByteArray("a"));
}

namespace {

// Entries whose name is "~" or begins with "file:" anywhere below `root`.
QStringList literalFormFolders(const QString &root)
{
    // Takes files as well as folders, hidden ones included, and descends into the whole tree.
    // "file:" is compared without regard to case, so "FILE:" would be found too. An empty list is
    // the good outcome.
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        if (name == QLatin1String("~") || name.startsWith(QLatin1String("file:"), Qt::CaseInsensitive))
            found << path;
    }
    return found;
}

} // namespace

void TestRivodeEditTools::homeAndFileUriPaths_data()
{
    QTest::addColumn<bool>("home"); // "~" paths, else file:// URIs
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args"); // "@" stands for the path of `rel`
    QTest::addColumn<QString>("rel");
    QTest::addColumn<QByteArray>("content"); // the file afterwards; "<gone>", "<dir>", "<file>"
    QTest::addColumn<QByteArray>("shown");   // in the result
    // Plain C strings keep the table below short. An empty rel means the home folder itself, an
    // empty content skips the look at the file and an empty shown skips the look at the result.
    struct Row {
        const char *tool;
        const char *args;
        const char *rel;
        const char *content;
        const char *shown;
    };
    const Row rows[] = {
        {"Write", R"({"path":"@","contents":"w"})", "w.txt", "w", ""},
        {"Read", R"({"path":"@"})", "a.txt", "alpha\n", "alpha"},
        {"StrReplace", R"({"path":"@","old_string":"alpha","new_string":"beta"})", "a.txt", "beta\n", ""},
        {"ApplyPatch", R"({"patch":"*** Begin Patch\n*** Add File: @\n+p\n*** End Patch"})", "new/p.txt", "p\n", ""},
        {"Delete", R"({"path":"@"})", "a.txt", "<gone>", ""},
        {"EditNotebook",
         R"({"target_notebook":"@","cell_idx":0,"is_new_cell":true,"cell_language":"python","old_string":"","new_string":"x = 1"})",
         "n.ipynb", "<file>", ""},
        {"Glob", R"({"glob_pattern":"*.txt","target_directory":"@"})", "", "", "a.txt"},
        {"Ls", R"({"target_directory":"@"})", "", "", "a.txt"},
        {"fs.read", R"({"path":"@"})", "a.txt", "alpha\n", "alpha"},
        {"fs.read_range", R"({"path":"@","unit":"line","start":1,"end":1})", "a.txt", "alpha\n", "alpha"},
        {"fs.write", R"({"path":"@","content":"f"})", "f.txt", "f", ""},
        {"fs.write_atomic", R"({"path":"@","content":"g"})", "g.txt", "g", ""},
        {"fs.replace_text", R"({"path":"@","old_text":"alpha","new_text":"gamma"})", "a.txt", "gamma\n", ""},
        {"fs.apply_patch", R"({"patches":[{"path":"@","old_text":"alpha","new_text":"delta"}]})", "a.txt", "delta\n", ""},
        {"fs.create", R"({"path":"@"})", "c.txt", "<file>", ""},
        {"fs.mkdir", R"({"path":"@"})", "d/e", "<dir>", ""},
        {"fs.copy", R"({"path":"@","to":"@.copy"})", "a.txt", "alpha\n", ""},
        {"fs.delete", R"({"path":"@","permanent":true})", "a.txt", "<gone>", ""},
        {"fs.list", R"({"path":"@"})", "", "", "a.txt"},
        {"fs.stat", R"({"path":"@"})", "a.txt", "alpha\n", "a.txt"},
        {"fs.tree", R"({"path":"@"})", "", "", "a.txt"},
        {"fs.glob", R"({"path":"@","pattern":"*.txt"})", "", "", "a.txt"},
    };
    // Each of the 22 calls runs once with a "~" path and once with a URI, 44 rows in all, so a
    // tool that handles one form by itself and forgets the other is named by its row.
    for (const bool home : {true, false}) {
        for (const Row &row : rows)
            QTest::addRow("%s, %s", row.tool, home ? "~ path" : "file URI")
                << home << QString::fromLatin1(row.tool) << QByteArray(row.args) << QString::fromLatin1(row.rel)
                << QByteArray(row.content) << QByteArray(row.shown);
    }
}

// "~/x" is x in the home folder and "file:///abs/x" is /abs/x, through every
// file tool; neither becomes a folder named "~" or "file:" in the workspace.
// The home folder here lies inside the workspace, so that every tool may
// reach it.
void TestRivodeEditTools::homeAndFileUriPaths()
{
    QFETCH(bool, home);
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, rel);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, shown);
    const QString homeDir = ws(QStringLiteral("me"));
    QVERIFY(QDir().mkpath(homeDir));
    // The file that the reading, replacing, copying and deleting rows work on; the listing rows
    // look for its name.
    writeFile(homeDir + QStringLiteral("/a.txt"), "alpha\n");
    const QString form = home ? (rel.isEmpty() ? QStringLiteral("~") : QStringLiteral("~/") + rel)
                              : QStringLiteral("file://") + homeDir + (rel.isEmpty() ? QString() : QLatin1Char('/') + rel);
    QByteArray text = args;
    // Replaces each "@" in the arguments. The fs.copy row has two, so its target becomes the same
    // form with ".copy" after it.
    text.replace("@", form.toUtf8());
    const QByteArray savedHome = qgetenv("HOME");
    // HOME is changed for the length of the call and put back before the first check. A failing
    // check returns from the function, and a later restore would then leave the following tests
    // with a wrong home folder.
    qputenv("HOME", QFile::encodeName(homeDir));
    const ToolResult result = call(tool, json(text.constData()));
    qputenv("HOME", savedHome);

    QVERIFY2(result.ok, qPrintable(tool + QLatin1String(": ") + result.errorCode + QLatin1Char(' ') + result.errorMessage));
    // Checked even when the call succeeded: a tool that took "~" as a plain name would also report
    // success, having made a folder of that name in the workspace.
    QVERIFY2(literalFormFolders(m_root).isEmpty(), qPrintable(literalFormFolders(m_root).join(QLatin1Char(' '))));
    const QString target = homeDir + QLatin1Char('/') + rel;
    // The three words in angle brackets are tests of existence and kind, for rows where the bytes
    // are of no interest or there are none. Anything else that is not empty is compared as
    // content.
    if (content == "<gone>")
        QVERIFY2(!QFileInfo::exists(target), qPrintable(target));
    else if (content == "<dir>")
        QVERIFY2(QFileInfo(target).isDir(), qPrintable(target));
    else if (content == "<file>")
        QVERIFY2(QFileInfo(target).isFile(), qPrintable(target));
    else if (!content.isEmpty())
        QCOMPARE(readAll(target), content);
    if (tool == QLatin1String("fs.copy"))
        QCOMPARE(readAll(target + QStringLiteral(".copy")), QByteArray("alpha\n"));
    if (!shown.isEmpty())
        QVERIFY2(QJsonDocument(result.data).toJson().contains(shown), QJsonDocument(result.data).toJson().constData());
}

void TestRivodeEditTools::pathFormsRefused_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("expected"); // in the error message
    // HOME is not redirected in this test, so "~" is the real home folder, which lies outside the
    // workspace. The folder "deep" in the path must not be made before the refusal.
    QTest::newRow("Write to ~ with the protection on")
        << "Write" << QByteArray(R"({"path":"~/deep/w.txt","contents":"w"})") << "escapes the workspace";
    QTest::newRow("ApplyPatch adding under ~ with the protection on")
        << "ApplyPatch" << QByteArray(R"({"patch":"*** Begin Patch\n*** Add File: ~/deep/p.txt\n+p\n*** End Patch"})")
        << "escapes the workspace";
    QTest::newRow("fs.write of a file URI of another host")
        << "fs.write" << QByteArray(R"({"path":"file://elsewhere.example/tmp/w.txt","content":"w"})") << "another host";
    // "file:" followed by a relative name says nothing about where it starts, so it is refused and
    // not taken from the workspace root.
    QTest::newRow("Write of a file URI naming no absolute path")
        << "Write" << QByteArray(R"({"path":"file:w.txt","contents":"w"})") << "absolute path";
    QTest::newRow("EditNotebook of a file URI outside the workspace")
        << "EditNotebook"
        << QByteArray(R"({"target_notebook":"file:///tmp/vorlex-elsewhere/n.ipynb","cell_idx":0,"is_new_cell":true,)"
                      R"("cell_language":"python","old_string":"","new_string":"x"})")
        << "escapes the workspace";
}

// What the path rules refuse is refused, and nothing is made on the way.
void TestRivodeEditTools::pathFormsRefused()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, expected);
    // The actual home folder with links resolved, used below to look for the "deep" folder that a
    // refused call might have left.
    const QString homeDir = QDir(QDir::homePath()).canonicalPath();
    const ToolResult result = call(tool, json(args.constData()));
    QVERIFY(!result.ok);
    // The expected words may stand in the error message or in the text for the model, depending on
    // the tool, so both are searched as one string.
    const QString said = result.errorMessage + QLatin1Char(' ')
        + result.data.value(QStringLiteral("result_for_model")).toString();
    QVERIFY2(said.contains(expected, Qt::CaseInsensitive), qPrintable(said));
    QVERIFY2(literalFormFolders(m_root).isEmpty(), qPrintable(literalFormFolders(m_root).join(QLatin1Char(' '))));
    QVERIFY(!QFileInfo::exists(homeDir + QStringLiteral("/deep")));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/vorlex-elsewhere")));
}

void TestRivodeEditTools::editNotebook_data()
{
    // "minor" picks the fixture; 0 means that no notebook is written beforehand. The text is the
    // full answer to the model, for successes and refusals alike.
    QTest::addColumn<int>("minor");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("text");

    // The same calls run on a 4.4 and a 4.5 notebook, because the two differ in whether a new cell
    // needs an id.
    for (int minor : {4, 5}) {
        const QByteArray tag = "4." + QByteArray::number(minor) + ": ";
        QTest::newRow(tag + "insert python in the middle")
            << minor << json(R"j({"target_notebook":"nb/a.ipynb","cell_idx":1,"is_new_cell":true,
                                 "cell_language":"python","old_string":"","new_string":"y = 2\nprint(y)"})j")
            << "A new python cell was created at index 1 in notebook nb/a.ipynb.";
        // Index 2 in a notebook of two cells is one past the last, which is allowed for an
        // insertion and appends. The same index for an edit is refused further down.
        QTest::newRow(tag + "append markdown")
            << minor << json(R"j({"target_notebook":"nb/a.ipynb","cell_idx":2,"is_new_cell":true,
                                 "cell_language":"markdown","old_string":"","new_string":"## End\n"})j")
            << "A new markdown cell was created at index 2 in notebook nb/a.ipynb.";
        // The index 0.9 is cut to 0, not rounded to 1: the answer names index 0 and the code cell
        // is the one that changes.
        QTest::newRow(tag + "edit code cell")
            << minor << json(R"j({"target_notebook":"nb/a.ipynb","cell_idx":0.9,"is_new_cell":false,
                                 "cell_language":"python","old_string":"print(x)","new_string":"print(x + 1)"})j")
            << "The notebook cell at index 0 in nb/a.ipynb has been updated.";
        // This cell's source is one string. After the edit it is written as an array, because "#
        // Heading\nmore" now has two lines.
        QTest::newRow(tag + "edit single-string source")
            << minor << json(R"j({"target_notebook":"nb/a.ipynb","cell_idx":1,"is_new_cell":false,
                                 "cell_language":"markdown","old_string":"Title","new_string":"Heading\nmore"})j")
            << "The notebook cell at index 1 in nb/a.ipynb has been updated.";
        // With two cells an insertion may use 0 to 2, so 3 is the first index refused. The message
        // still lists 0-1, the indices of the cells that exist.
        QTest::newRow(tag + "insert past the end")
            << minor << json(R"j({"target_notebook":"nb/a.ipynb","cell_idx":3,"is_new_cell":true,
                                 "cell_language":"python","old_string":"","new_string":"z"})j")
            << "Cell index 3 is out of range. The notebook has 2 cells (indices 0-1).";
        QTest::newRow(tag + "edit past the end")
            << minor << json(R"j({"target_notebook":"nb/a.ipynb","cell_idx":2,"is_new_cell":false,
                                 "cell_language":"python","old_string":"a","new_string":"b"})j")
            << "Cell index 2 is out of range. The notebook has 2 cells (indices 0-1).";
        // 5e9 does not fit into 32 bits. It is reported as the lowest 32-bit value and refused as
        // out of range, so it cannot land on an existing cell.
        QTest::newRow(tag + "index beyond 32 bits")
            << minor << json(R"j({"target_notebook":"nb/a.ipynb","cell_idx":5e9,"is_new_cell":true,
                                 "cell_language":"python","old_string":"","new_string":"z"})j")
            << "Cell index -2147483648 is out of range. The notebook has 2 cells (indices 0-1).";
    }
    // A missing notebook is made together with its folders, but this needs an insertion at index
    // 0, the only place in an empty notebook.
    QTest::newRow("new notebook in new folders")
        << 0 << json(R"j({"target_notebook":"fresh/dir/n.ipynb","cell_idx":0,"is_new_cell":true,
                         "cell_language":"markdown","old_string":"","new_string":"# Hi\n"})j")
        << "A new markdown cell was created at index 0 in notebook fresh/dir/n.ipynb.";
}

void TestRivodeEditTools::editNotebook()
{
    QFETCH(int, minor);
    QFETCH(QJsonObject, args);
    QFETCH(QString, text);
    const QString target = args.value(QStringLiteral("target_notebook")).toString();
    const QByteArray before = notebookFixture(minor);
    if (minor > 0)
        writeFile(ws(target), before);
    const ToolResult r = run(QStringLiteral("EditNotebook"), args);
    // Compared before the branches, so it covers refused rows too; there it also shows that the
    // index was read as the row intends.
    QCOMPARE(modelText(r), text);
    if (text.startsWith(QLatin1String("Cell index"))) {
        QCOMPARE(r.status, 400);
        QCOMPARE(r.errorCode, QStringLiteral("invalid_cell"));
        QCOMPARE(readAll(ws(target)), before);
        return;
    }
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("path")).toString(), target);
    const QByteArray after = readAll(ws(target));
    // The fixture's own layout, four blanks per level and a line feed at the end, has to survive
    // the edit.
    QVERIFY(after.endsWith("}\n"));
    QVERIFY(after.contains("\n    \""));
    const QJsonObject notebook = QJsonDocument::fromJson(after).object();
    const QJsonArray cells = notebook.value(QStringLiteral("cells")).toArray();
    const int index = r.data.value(QStringLiteral("cell_idx")).toInt();
    const QJsonObject cell = cells.at(index).toObject();
    // A notebook made from nothing is of format 4.5 and its one cell has an id of eight hex
    // digits. "# Hi\n" is split after its line feed, which leaves an empty string as the last
    // element.
    if (minor == 0) {
        QCOMPARE(notebook.value(QStringLiteral("nbformat")).toInt(), 4);
        QCOMPARE(notebook.value(QStringLiteral("nbformat_minor")).toInt(), 5);
        QCOMPARE(cells.size(), 1);
        QCOMPARE(cell.value(QStringLiteral("source")).toArray(), (QJsonArray{QStringLiteral("# Hi\n"), QString()}));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}$")).match(cell.value(QStringLiteral("id")).toString()).hasMatch());
        return;
    }
    QCOMPARE(notebook.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("kernelspec")).toObject()
                 .value(QStringLiteral("name")).toString(),
             QStringLiteral("python3"));
    if (r.data.value(QStringLiteral("is_new_cell")).toBool()) {
        QCOMPARE(cells.size(), 3);
        // An id in a 4.4 notebook would not fit its format, and a 4.5 notebook needs one, so
        // presence must follow the minor number exactly.
        QCOMPARE(cell.contains(QStringLiteral("id")), minor == 5);
        if (minor == 5)
            QCOMPARE(cell.value(QStringLiteral("id")).toString().size(), 8);
        const bool code = cell.value(QStringLiteral("cell_type")).toString() == QLatin1String("code");
        QCOMPARE(cell.contains(QStringLiteral("outputs")), code);
        // isNull() is true for a JSON null but false for a missing member. One comparison thus
        // asks for a null count in a code cell and for no null count in a markdown cell.
        QCOMPARE(cell.value(QStringLiteral("execution_count")).isNull(), code);
        // "y = 2\nprint(y)" gives two elements, the first with its line feed. "## End\n" gives the
        // line and then an empty string, since the text goes on after the last line feed, if only
        // with nothing.
        const QJsonArray expected = code ? QJsonArray{QStringLiteral("y = 2\n"), QStringLiteral("print(y)")}
                                         : QJsonArray{QStringLiteral("## End\n"), QString()};
        QCOMPARE(cell.value(QStringLiteral("source")).toArray(), expected);
        return;
    }
    QCOMPARE(cells.size(), 2);
    // Apart from source, each member of the edited cell must equal the one before. For the code
    // cell this covers the outputs and the count of 3, which belong to the earlier run.
    const QJsonObject original = cellsOf(before).at(index).toObject();
    for (const QString &key : original.keys()) {
        if (key != QLatin1String("source"))
            QCOMPARE(cell.value(key), original.value(key));
    }
    const QJsonArray expected = index == 0 ? QJsonArray{QStringLiteral("x = 1\n"), QStringLiteral("print(x + 1)")}
                                           : QJsonArray{QStringLiteral("# Heading\n"), QStringLiteral("more")};
    QCOMPARE(cell.value(QStringLiteral("source")).toArray(), expected);
}

void TestRivodeEditTools::editNotebookNotAnObject_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // A text ending in "*" is matched as a prefix, for answers that go on with the parser's own
    // words.
    QTest::newRow("top-level array") << QByteArray("[1, 2]\n") << "Notebook x.ipynb is not a JSON object; it was left unchanged.";
    QTest::newRow("broken JSON") << QByteArray("{\"cells\": [") << "Notebook x.ipynb is not valid JSON*";
    // A file that exists but is empty is refused as broken. Only a missing file leads to a new
    // notebook, as the last row of editNotebook_data() shows.
    QTest::newRow("empty file") << QByteArray() << "Notebook x.ipynb is not valid JSON*";
    // Treating such a member as an empty list would let the insertion go through and write over
    // the user's data, so the wrong type is refused and not repaired.
    QTest::newRow("cells as an object")
        << QByteArray("{\"cells\": {\"0\": {\"cell_type\": \"code\"}}, \"nbformat\": 4}\n")
        << "Notebook x.ipynb has a cells member that is not an array; it was left unchanged.";
    QTest::newRow("cells as a string") << QByteArray("{\"cells\": \"none\", \"nbformat\": 4}\n")
                                       << "Notebook x.ipynb has a cells member that is not an array; it was left "
                                          "unchanged.";
}

void TestRivodeEditTools::editNotebookNotAnObject()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    writeFile(ws(QStringLiteral("x.ipynb")), bytes);
    const ToolResult r = run(QStringLiteral("EditNotebook"),
                             json(R"j({"target_notebook":"x.ipynb","cell_idx":0,"is_new_cell":true,
                                      "cell_language":"python","old_string":"","new_string":"a"})j"));
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_notebook"));
    if (text.endsWith(QLatin1Char('*')))
        QVERIFY2(modelText(r).startsWith(text.chopped(1)), qPrintable(modelText(r)));
    else
        QCOMPARE(modelText(r), text);
    // An insertion at index 0 would be valid in any proper notebook, so the refusal comes from the
    // content alone, and the bytes must be the same afterwards.
    QCOMPARE(readAll(ws(QStringLiteral("x.ipynb"))), bytes);
}

namespace {
// A notebook as Jupyter writes it, with numbers no double holds exactly.
const QByteArray kBigNumbersNotebook = R"nb({
 "cells": [
  {
   "cell_type": "code",
   "execution_count": 18446744073709551615,
   "metadata": {"big": 1e400, "neg": -0, "one": 1.0},
   "outputs": [
    {
     "data": {"text/plain": ["18446744073709551615"]},
     "execution_count": 18446744073709551615,
     "metadata": {},
     "output_type": "execute_result"
    }
   ],
   "source": [
    "x = 18446744073709551615\n",
    "print(x)"
   ]
  },
  {
   "cell_type": "markdown",
   "metadata": {"n": 1.0},
   "source": "# Title"
  }
 ],
 "metadata": {
  "big": 18446744073709551615,
  "huge": 1e400,
  "neg": -0,
  "one": 1.0
 },
 "nbformat": 4,
 "nbformat_minor": 4
}
)nb";

// Works on its own copy and replaces each occurrence, not just the first. Rows that mean one spot
// therefore pass a piece of text found once in the notebook; the CRLF row counts on all of them
// being replaced.
QByteArray replaced(QByteArray bytes, const QByteArray &from, const QByteArray &to)
{
    return bytes.replace(from, to);
}
}

void TestRivodeEditTools::editNotebookKeepsBytes_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QByteArray>("after");

    // The fixture's values are chosen to betray a parse and reprint: 18446744073709551615 is
    // 2^64-1 and gets rounded as a double, 1e400 has no finite double, and -0 and 1.0 lose their
    // spelling easily.
    const QByteArray nb = kBigNumbersNotebook;
    const QByteArray markdownSource = "\"source\": \"# Title\"";
    // The edited source becomes an array in the notebook's own one-blank steps: strings at four
    // blanks, the closing bracket at three, in line with the member it belongs to.
    const QByteArray headingSource = "\"source\": [\n    \"# Heading\"\n   ]";
    const QJsonObject editMarkdown = json(R"j({"target_notebook":"k.ipynb","cell_idx":1,"is_new_cell":false,
                                              "cell_language":"markdown","old_string":"Title","new_string":"Heading"})j");
    QTest::newRow("edit markdown cell") << nb << editMarkdown << replaced(nb, markdownSource, headingSource);
    QTest::newRow("edit code cell beside big numbers")
        << nb
        << json(R"j({"target_notebook":"k.ipynb","cell_idx":0,"is_new_cell":false,"cell_language":"python",
                    "old_string":"print(x)","new_string":"print(x + 1)"})j")
        << replaced(nb, "\"print(x)\"", "\"print(x + 1)\"");
    // Start of the second cell, used as an anchor: the new cell is put in front of it with its
    // comma, and the old cell follows unchanged. The new one has no id, since this notebook is
    // 4.4.
    const QByteArray markdownCell = "  {\n   \"cell_type\": \"markdown\"";
    QTest::newRow("insert code cell between")
        << nb
        << json(R"j({"target_notebook":"k.ipynb","cell_idx":1,"is_new_cell":true,"cell_language":"python",
                    "old_string":"","new_string":"y = 2"})j")
        << replaced(nb, markdownCell,
                    "  {\n   \"cell_type\": \"code\",\n   \"execution_count\": null,\n   \"metadata\": {},\n"
                    "   \"outputs\": [],\n   \"source\": [\n    \"y = 2\"\n   ]\n  },\n"
                        + markdownCell);
    // Appending has to add the comma after the cell that was last until now. "## End\n" becomes
    // two strings, the second one empty.
    QTest::newRow("append markdown cell")
        << nb
        << json(R"j({"target_notebook":"k.ipynb","cell_idx":2,"is_new_cell":true,"cell_language":"markdown",
                    "old_string":"","new_string":"## End\n"})j")
        << replaced(nb, "\"# Title\"\n  }\n",
                    "\"# Title\"\n  },\n  {\n   \"cell_type\": \"markdown\",\n   \"metadata\": {},\n"
                    "   \"source\": [\n    \"## End\\n\",\n    \"\"\n   ]\n  }\n");
    // Turns the real line breaks alone into CRLF; the "\n" inside the source strings are written
    // as a backslash and a letter and stay. The lines written anew must use CRLF as well, or the
    // file would end up with mixed endings.
    const QByteArray crlf = replaced(nb, "\n", "\r\n");
    QTest::newRow("edit in a CRLF notebook")
        << crlf << editMarkdown << replaced(crlf, markdownSource, replaced(headingSource, "\n", "\r\n"));
    const QByteArray oneLine = "{\"cells\":[{\"cell_type\":\"raw\",\"metadata\":{\"n\":-0},\"source\":[]},{\"cell_type\":\"markdown\",\"metadata\":{\"n\":1.0},\"source\":[\"# Title\"]}],"
                               "\"metadata\":{\"big\":18446744073709551615},\"nbformat\":4,\"nbformat_minor\":4}";
    // A notebook without line breaks gets none: the new array is written in compact form, in the
    // style found around it.
    QTest::newRow("edit in a one-line notebook")
        << oneLine << editMarkdown << replaced(oneLine, "[\"# Title\"]", "[\"# Heading\"]");
    // Deeper than a recursive reader, or Qt's, goes.
    const QByteArray deep = replaced(nb, "{\"n\": 1.0}",
                                     "{\"deep\": " + QByteArray(200000, '[') + QByteArray(200000, ']') + "}");
    // The metadata hold 200,000 nested arrays in a cell that is not edited. The tool has to pass
    // over them without recursion and without handing the whole file to a parser with a depth
    // limit.
    QTest::newRow("edit beside deeply nested metadata")
        << deep
        << json(R"j({"target_notebook":"k.ipynb","cell_idx":0,"is_new_cell":false,"cell_language":"python",
                    "old_string":"print(x)","new_string":"print(x + 1)"})j")
        << replaced(deep, "\"print(x)\"", "\"print(x + 1)\"");
    const QByteArray noCells = "{\n \"metadata\": {\"big\": 18446744073709551615},\n \"nbformat\": 4,\n"
                               " \"nbformat_minor\": 4\n}\n";
    // A raw cell has neither outputs nor an execution count, which is why the expected text has
    // just three members.
    const QJsonObject insertRaw = json(R"j({"target_notebook":"k.ipynb","cell_idx":0,"is_new_cell":true,
                                           "cell_language":"raw","old_string":"","new_string":"r"})j");
    const QByteArray rawCell = "{\n   \"cell_type\": \"raw\",\n   \"metadata\": {},\n   \"source\": [\n    \"r\"\n   ]\n  }";
    // The missing member is added after the last one, so "nbformat_minor" gains a comma and the
    // members before it keep their place and spelling.
    QTest::newRow("insert into a notebook without cells")
        << noCells << insertRaw
        << replaced(noCells, "\"nbformat_minor\": 4\n}", "\"nbformat_minor\": 4,\n \"cells\": [\n  " + rawCell + "\n ]\n}");
    const QByteArray emptyCells = "{\n \"cells\": [],\n \"metadata\": {\"big\": 18446744073709551615},\n"
                                  " \"nbformat\": 4,\n \"nbformat_minor\": 4\n}\n";
    // The empty brackets are opened up and the cell is laid out as in an indented notebook, with
    // the closing bracket back at the depth of the "cells" member.
    QTest::newRow("insert into empty cells")
        << emptyCells << insertRaw << replaced(emptyCells, "[]", "[\n  " + rawCell + "\n ]");
}

// Only the edited source, or the new cell, is written anew: the numbers and
// the layout of everything else stay byte for byte.
void TestRivodeEditTools::editNotebookKeepsBytes()
{
    QFETCH(QByteArray, before);
    QFETCH(QJsonObject, args);
    QFETCH(QByteArray, after);
    writeFile(ws(QStringLiteral("k.ipynb")), before);
    const ToolResult r = run(QStringLiteral("EditNotebook"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // A comparison of the whole file, byte by byte. Comparing parsed JSON would not do, as it
    // would round the large numbers on both sides and find them equal.
    QCOMPARE(readAll(ws(QStringLiteral("k.ipynb"))), after);
}

// Under review, a notebook edit waits in the pending writes like any other
// edit, the next one builds on it, and once accepted the turn's checkpoint
// brings the notebook back as it was.
void TestRivodeEditTools::editNotebookStagedThenUndone()
{
    const QByteArray before = notebookFixture(5);
    writeFile(ws(QStringLiteral("s.ipynb")), before);
    app()->settings()->setAgentAutoApplyWrites(false);
    const QString conversation = newId();
    const QString task = newId();
    ToolResult r = run(QStringLiteral("EditNotebook"),
                       json(R"j({"target_notebook":"s.ipynb","cell_idx":0,"is_new_cell":true,
                                "cell_language":"python","old_string":"","new_string":"first = 1"})j"),
                       conversation, task);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(modelText(r), QStringLiteral("A new python cell was created at index 0 in notebook s.ipynb.") + kStaged);
    QCOMPARE(readAll(ws(QStringLiteral("s.ipynb"))), before);
    // The cell at index 0 that holds "first = 1" exists in the pending text alone. In the file
    // index 0 is still "x = 1", where the old text would not be found.
    r = run(QStringLiteral("EditNotebook"),
            json(R"j({"target_notebook":"s.ipynb","cell_idx":0,"is_new_cell":false,
                     "cell_language":"python","old_string":"first = 1","new_string":"first = 2"})j"),
            conversation, task);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws(QStringLiteral("s.ipynb"))), before);
    const QString staged = app()->pendingWrites()->contentIfStaged(ws(QStringLiteral("s.ipynb")));
    const QJsonArray cells = cellsOf(staged.toUtf8());
    // Two cells from the fixture and the inserted one. A count of two would mean that the second
    // edit had started again from the file.
    QCOMPARE(cells.size(), 3);
    QCOMPARE(cells.at(0).toObject().value(QStringLiteral("source")).toArray(), QJsonArray{QStringLiteral("first = 2")});

    // Stands in for the user's Accept: the entry is taken out of the store and its text written by
    // hand. The tool takes no part in this write, so the checkpoint used below must have been
    // recorded when the edits were staged.
    PendingWrite pending;
    QVERIFY(app()->pendingWrites()->take(ws(QStringLiteral("s.ipynb")), &pending));
    writeFile(ws(QStringLiteral("s.ipynb")), pending.content.toUtf8());
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    QString error;
    store->restore(store->checkpointIdForTask(task), app()->workspaceService(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Restored to the bytes from before both edits and not merely to an equivalent notebook.
    QCOMPARE(readAll(ws(QStringLiteral("s.ipynb"))), before);
}

void TestRivodeEditTools::editNotebookUndoneThroughCheckpoint()
{
    const QByteArray before = notebookFixture(4);
    writeFile(ws(QStringLiteral("u.ipynb")), before);
    const QString task = newId();
    const ToolResult r = run(QStringLiteral("EditNotebook"),
                             json(R"j({"target_notebook":"u.ipynb","cell_idx":1,"is_new_cell":false,
                                      "cell_language":"markdown","old_string":"Title","new_string":"Other"})j"),
                             newId(), task);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), false);
    // Makes sure that the edit reached the disk. Without this the last comparison would also pass
    // if neither the edit nor the restore did anything.
    QVERIFY(readAll(ws(QStringLiteral("u.ipynb"))) != before);
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    QString error;
    store->restore(store->checkpointIdForTask(task), app()->workspaceService(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(readAll(ws(QStringLiteral("u.ipynb"))), before);
}

void TestRivodeEditTools::fileToolsRefuseWhatIsNoFile_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");

    // Arguments without a path; the rows add the target through the helper below, so one set
    // serves both the pipe and the large file.
    const QJsonObject notebook = json(R"j({"cell_idx":0,"is_new_cell":true,"cell_language":"python",
                                          "old_string":"","new_string":"x = 1"})j");
    // Takes the arguments by value and returns the changed copy, so the shared sets stay without a
    // path. The key is a parameter because the notebook tool and the replacing tools name it
    // differently.
    const auto at = [](QJsonObject args, const char *key, const char *path) {
        args.insert(QLatin1String(key), QLatin1String(path));
        return args;
    };
    const QJsonObject replace = json(R"j({"old_string":"a","new_string":"b"})j");
    const QString notFile = QStringLiteral("not_file");
    const QString tooLarge = QStringLiteral("too_large");
    QTest::newRow("EditNotebook on a named pipe") << "EditNotebook" << at(notebook, "target_notebook", "pipe.txt") << notFile;
    // The one row that expects "too_large". The file is one byte over the cap and filled with
    // zeros, so the size must be judged before any attempt to parse it.
    QTest::newRow("EditNotebook past the size cap") << "EditNotebook" << at(notebook, "target_notebook", "big.txt") << tooLarge;
    QTest::newRow("Read lines on a named pipe") << "Read" << json(R"j({"path":"pipe.txt","offset":1,"limit":2})j") << notFile;
    QTest::newRow("Write on a named pipe") << "Write" << json(R"j({"path":"pipe.txt","contents":"x"})j") << notFile;
    QTest::newRow("StrReplace on a named pipe") << "StrReplace" << at(replace, "path", "pipe.txt") << notFile;
    QTest::newRow("ApplyPatch replacement on a named pipe") << "ApplyPatch" << at(replace, "path", "pipe.txt") << notFile;
    QTest::newRow("ApplyPatch update of a named pipe")
        << "ApplyPatch" << json(R"j({"patch":"*** Begin Patch\n*** Update File: pipe.txt\n@@\n-a\n+b\n*** End Patch"})j")
        << notFile;
    // Adding a file where something already exists could be taken for a plain overwrite; opening
    // the pipe for writing would then wait for a reader.
    QTest::newRow("ApplyPatch add over a named pipe")
        << "ApplyPatch" << json(R"j({"patch":"*** Begin Patch\n*** Add File: pipe.txt\n+b\n*** End Patch"})j") << notFile;
    QTest::newRow("fs.read_range on a named pipe")
        << "fs.read_range" << json(R"j({"path":"pipe.txt","unit":"line","start":1,"end":2})j") << notFile;
    QTest::newRow("fs.write on a named pipe") << "fs.write" << json(R"j({"path":"pipe.txt","content":"x"})j") << notFile;
    QTest::newRow("fs.write_atomic on a named pipe")
        << "fs.write_atomic" << json(R"j({"path":"pipe.txt","content":"x"})j") << notFile;
    QTest::newRow("fs.replace_text on a named pipe")
        << "fs.replace_text" << json(R"j({"path":"pipe.txt","old_text":"a","new_text":"b"})j") << notFile;
    QTest::newRow("fs.apply_patch on a named pipe")
        << "fs.apply_patch" << json(R"j({"patches":[{"path":"pipe.txt","old_text":"a","new_text":"b"}]})j") << notFile;
    // Here the pipe is the source. The test also checks that no copy.txt was begun.
    QTest::newRow("fs.copy of a named pipe") << "fs.copy" << json(R"j({"path":"pipe.txt","to":"copy.txt"})j") << notFile;
    QTest::newRow("ApplyAgentDiff on a named pipe")
        << "ApplyAgentDiff"
        << json(R"j({"agent_id":"a1","patches":[{"path":"pipe.txt","old_text":"a","new_text":"b"}]})j") << notFile;
}

// A named pipe holds whoever opens it until someone opens the other end, and
// a file of any size may sit where a notebook is expected: every file tool
// answers at once, with the same refusal, and leaves both as they were.
void TestRivodeEditTools::fileToolsRefuseWhatIsNoFile()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process.
    // The release loop below opens and closes the pipe and can cause just that, so the signal is
    // ignored and the test fails normally instead of dying.
    std::signal(SIGPIPE, SIG_IGN);
    // No one holds the pipe open: whoever opens it waits for the other side.
    const QByteArray pipe = QFile::encodeName(ws("pipe.txt"));
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    {
        // The inner scope closes the file before the tool runs, so the tool sees the full size.
        QFile big(ws("big.txt"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(FsTools::kEditSizeCap + 1));
    }

    ToolResult result;
    // Run on a thread of its own, because a call that blocks in opening the pipe would otherwise
    // stop the test for good. The lambda refers to local variables, so the thread has to end
    // before this function returns.
    std::unique_ptr<QThread> worker(QThread::create([&] { result = call(tool, args); }));
    worker->start();
    // The verdict is kept and not checked yet: a failing check would return while the thread still
    // uses the locals. The loop below first makes sure that it has ended.
    const bool answered = worker->wait(QDeadlineTimer(10000));
    // A call that hangs is let go: opened and closed from both sides, the
    // pipe ends its wait and gives an end of file.
    while (!worker->wait(QDeadlineTimer(100))) {
        // On Linux a pipe opened for both reading and writing does not wait for a partner, and it
        // counts as both for whoever is waiting. Closing it again then gives a reader its end of
        // file. Repeated every 100 ms, as a call may open the pipe more than once.
        const int fd = ::open(pipe.constData(), O_RDWR | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    QVERIFY2(answered, "the call did not answer");
    QVERIFY2(!result.ok, qPrintable(tool));
    QCOMPARE(result.errorCode, code);
    // Exists and is still no regular file: a tool that writes a temporary file and renames it over
    // the name would have replaced the pipe without ever blocking.
    QVERIFY(QFileInfo(ws("pipe.txt")).exists() && !QFileInfo(ws("pipe.txt")).isFile());
    QCOMPARE(QFileInfo(ws("big.txt")).size(), FsTools::kEditSizeCap + 1);
    QVERIFY(!QFile::exists(ws("copy.txt")));
}

void TestRivodeEditTools::applyPatchReplacesAsStrReplace_data()
{
    // The rows give old texts that a tidy-up of arguments might spoil, by trimming them or by
    // reading a word as "no value".
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("oldString");
    QTest::addColumn<QString>("newString");
    QTest::newRow("indented line with a line feed") << QByteArray("def f():\n    x = None\n    return x\n")
                                                    << "    x = None\n" << "    x = 1\n";
    // None, null and undefined are what some languages print for a missing value, but here they
    // are ordinary words in a source file and must be searched as they stand.
    QTest::newRow("None as the old text") << QByteArray("x = None\n") << "None" << "1";
    QTest::newRow("null as the old text") << QByteArray("let a = null;\n") << "null" << "0";
    QTest::newRow("undefined as the old text") << QByteArray("b = undefined\n") << "undefined" << "2";
    // " x" occurs once in "ax a x", at the end, and gives "ax a_". Trimmed to "x" it would occur
    // twice and no longer name one place.
    QTest::newRow("a leading blank is part of the old text") << QByteArray("ax a x\n") << " x" << "_";
    // Both line feeds belong to the old text. Replacing "one\n\n" by "one\n" removes the blank
    // line and leaves "one\ntwo\n".
    QTest::newRow("a trailing blank line in the old text") << QByteArray("one\n\ntwo\n") << "one\n\n" << "one\n";
}

// The path + old_string form of ApplyPatch is StrReplace: the same bytes on
// disk and the same success or refusal for every old text a model sends.
void TestRivodeEditTools::applyPatchReplacesAsStrReplace()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, oldString);
    QFETCH(QString, newString);
    const QJsonObject args{{"path", "o.txt"}, {"old_string", oldString}, {"new_string", newString}};
    writeFile(ws(QStringLiteral("o.txt")), before);
    const ToolResult viaReplace = run(QStringLiteral("StrReplace"), args);
    const QByteArray replaced = readAll(ws(QStringLiteral("o.txt")));
    // The file is put back to its first state, so both tools start from the same bytes and with
    // the same arguments.
    writeFile(ws(QStringLiteral("o.txt")), before);
    const ToolResult viaPatch = run(QStringLiteral("ApplyPatch"), args);
    QCOMPARE(viaPatch.ok, viaReplace.ok);
    QVERIFY2(viaPatch.ok, qPrintable(viaPatch.errorMessage));
    QCOMPARE(readAll(ws(QStringLiteral("o.txt"))), replaced);
    // Without this, two tools that both left the file alone would count as agreeing.
    QVERIFY(replaced != before);
}

void TestRivodeEditTools::folderFormsOfAFileRefused_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    // The shell's command sets the standard: it must fail in the same situation before the tool is
    // asked to.
    QTest::addColumn<QString>("shell"); // the same act by the shell, run in the workspace
    QTest::newRow("Write of r.txt/.") << "Write" << QByteArray(R"({"path":"r.txt/.","contents":"w"})")
                                      << "printf w > r.txt/.";
    QTest::newRow("Write of r.txt/") << "Write" << QByteArray(R"({"path":"r.txt/","contents":"w"})")
                                     << "printf w > r.txt/";
    // Worked out on paper, "r.txt/../n.txt" is just n.txt. The system walks the path and stops at
    // r.txt, which is no folder, so a tool that tidies the path first would write a file the
    // system refuses to make.
    QTest::newRow("Write below r.txt/..") << "Write" << QByteArray(R"({"path":"r.txt/../n.txt","contents":"w"})")
                                          << "printf w > r.txt/../n.txt";
    QTest::newRow("Delete of r.txt/.") << "Delete" << QByteArray(R"({"path":"r.txt/."})") << "rm -- r.txt/.";
    QTest::newRow("Delete of r.txt/") << "Delete" << QByteArray(R"({"path":"r.txt/"})") << "rm -- r.txt/";
    QTest::newRow("Read of r.txt/") << "Read" << QByteArray(R"({"path":"r.txt/"})") << "cat r.txt/";
    QTest::newRow("StrReplace of r.txt/.")
        << "StrReplace" << QByteArray(R"({"path":"r.txt/.","old_string":"keep","new_string":"x"})") << "cat r.txt/.";
}

// A name that goes through a file as if it were a folder fails as the
// system call fails, and the file stays as it was.
void TestRivodeEditTools::folderFormsOfAFileRefused()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, shell);
    writeFile(ws(QStringLiteral("r.txt")), "keep");
    // Run first and in the workspace root, so that the relative paths of the row mean the same for
    // the shell as for the tool.
    QProcess sh;
    sh.setWorkingDirectory(m_root);
    sh.start(QStringLiteral("bash"), {QStringLiteral("-c"), shell});
    QVERIFY(sh.waitForFinished(30000));
    QVERIFY2(sh.exitCode() != 0, "the shell's own act fails");
    // "Not a directory", or "Is a directory" for a file made through a trailing separator.
    QVERIFY2(sh.readAllStandardError().contains("directory"), qPrintable(shell));
    QCOMPARE(readAll(ws(QStringLiteral("r.txt"))), QByteArray("keep"));

    const ToolResult r = run(tool, json(args.constData()));
    QVERIFY2(!r.ok, QJsonDocument(r.data).toJson().constData());
    // One code for the seven rows, although the shell's wording differs between them.
    QCOMPARE(r.errorCode, QStringLiteral("not_a_directory"));
    QCOMPARE(readAll(ws(QStringLiteral("r.txt"))), QByteArray("keep"));
    // The file that the ".." row would have made; for the other rows this holds anyway.
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("n.txt"))));
}

void TestRivodeEditTools::namesAreExact_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    // "exact" is the name with its blanks. An empty "before" means that no such file is made, so a
    // tool that trims would fall back on keep.txt, which is always there.
    QTest::addColumn<QString>("exact");        // the name the call gives
    QTest::addColumn<QByteArray>("before");    // its content first; empty: missing
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("after");     // its content then

    // Stands for a file that must not exist afterwards, as an empty array could also mean an empty
    // file.
    const QByteArray missing("<missing>");
    QTest::newRow("Write, blank at the end, creates that name")
        << "Write" << QByteArray(R"({"path":"keep.txt ","contents":"w"})") << "keep.txt " << QByteArray() << true
        << QByteArray("w");
    QTest::newRow("Write, blank at the start, creates that name")
        << "Write" << QByteArray(R"({"path":" keep.txt","contents":"w"})") << " keep.txt" << QByteArray() << true
        << QByteArray("w");
    QTest::newRow("Write through file_path, blank at the end")
        << "Write" << QByteArray(R"({"file_path":"keep.txt ","contents":"w"})") << "keep.txt " << QByteArray() << true
        << QByteArray("w");
    QTest::newRow("Delete, blank at the end, takes that name")
        << "Delete" << QByteArray(R"({"path":"keep.txt "})") << "keep.txt " << QByteArray("mine") << true << missing;
    QTest::newRow("Delete of a missing name with a blank at the end")
        << "Delete" << QByteArray(R"({"target_file":"keep.txt "})") << "keep.txt " << QByteArray() << false << missing;
    QTest::newRow("Read of a missing name with a blank at the end")
        << "Read" << QByteArray(R"({"path":"keep.txt "})") << "keep.txt " << QByteArray() << false << missing;
    QTest::newRow("Read, blank at the start, shows that name")
        << "Read" << QByteArray(R"({"path":" keep.txt"})") << " keep.txt" << QByteArray("mine") << true
        << QByteArray("mine");
    QTest::newRow("StrReplace, blank at the end, edits that name")
        << "StrReplace" << QByteArray(R"({"path":"keep.txt ","old_string":"mine","new_string":"edited"})")
        << "keep.txt " << QByteArray("mine") << true << QByteArray("edited");
    // The old text is "decoy", the very content of keep.txt. A tool that trimmed the name would
    // succeed here, so the expected failure separates the two.
    QTest::newRow("StrReplace of a missing name with a blank at the end")
        << "StrReplace" << QByteArray(R"({"path":"keep.txt ","old_string":"decoy","new_string":"edited"})")
        << "keep.txt " << QByteArray() << false << missing;
    // The blank is at the end of a folder's name this time. Next to it lies "sub" with a file
    // decoy.txt, whose name would appear in the listing of the wrong folder.
    QTest::newRow("LS of a folder with a blank at the end")
        << "LS" << QByteArray(R"({"target_directory":"sub "})") << "sub /mine.txt" << QByteArray("mine") << true
        << QByteArray("mine");
    // Trailing blanks in a patch header are easily lost when lines are split and trimmed; the
    // header's name has to keep them.
    QTest::newRow("ApplyPatch header with a blank at the end edits that name")
        << "ApplyPatch"
        << QByteArray(R"({"patch":"*** Begin Patch\n*** Update File: keep.txt \n@@\n-mine\n+edited\n*** End Patch"})")
        << "keep.txt " << QByteArray("mine\n") << true << QByteArray("edited\n");
    QTest::newRow("ApplyPatch header with a blank at the end, name missing")
        << "ApplyPatch"
        << QByteArray(R"({"patch":"*** Begin Patch\n*** Update File: keep.txt \n@@\n-absent\n+edited\n*** End Patch"})")
        << "keep.txt " << QByteArray() << false << missing;
    QTest::newRow("Grep in a missing name with a blank at the end")
        << "Grep" << QByteArray(R"({"pattern":"decoy","path":"keep.txt "})") << "keep.txt " << QByteArray() << false
        << missing;
}

// A name with blanks at its ends is that name: the tool never acts on the
// file whose name is the trimmed one.
void TestRivodeEditTools::namesAreExact()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, exact);
    QFETCH(QByteArray, before);
    QFETCH(bool, ok);
    QFETCH(QByteArray, after);
    // The word serves as a marker: it is the content of keep.txt and part of the file name in
    // "sub", so its appearance in an answer shows that the trimmed name was used.
    writeFile(ws(QStringLiteral("keep.txt")), "decoy");
    writeFile(ws(QStringLiteral("sub/decoy.txt")), "decoy");
    if (!before.isEmpty())
        writeFile(ws(exact), before);

    const ToolResult r = run(tool, json(args.constData()));
    // Data and error message are searched together, since a mix-up may show in either, such as a
    // snippet or a name in an error.
    const QByteArray answer = QJsonDocument(r.data).toJson() + r.errorMessage.toUtf8();
    QVERIFY2(r.ok == ok, answer.constData());
    QVERIFY2(!answer.contains("decoy"), answer.constData());
    QCOMPARE(QFileInfo::exists(ws(exact)) ? readAll(ws(exact)) : QByteArray("<missing>"), after);
    // Catches the quiet case, where the answer looks right but the file with the trimmed name was
    // written or removed.
    QCOMPARE(readAll(ws(QStringLiteral("keep.txt"))), QByteArray("decoy"));
    QCOMPARE(readAll(ws(QStringLiteral("sub/decoy.txt"))), QByteArray("decoy"));
}

// An element of a patch list that names another conversation is still this
// call's: its write, checkpoint and review belong to the conversation the
// engine ran the call for.
void TestRivodeEditTools::patchElementsKeepTheCallsConversation()
{
    writeFile(ws(QStringLiteral("p.txt")), "one\n");
    const QString mine = newId();
    const QString other = newId();
    // With review on, the write stays in the store, where its conversation id can be read back.
    app()->settings()->setAgentAutoApplyWrites(false);
    // The ids inside the element are those of another conversation, in the same underscore keys
    // that madeFoldersGoOnRestore() uses to pass real ones.
    QJsonObject element{{QStringLiteral("path"), QStringLiteral("p.txt")},
                        {QStringLiteral("old_string"), QStringLiteral("one")},
                        {QStringLiteral("new_string"), QStringLiteral("two")},
                        {QStringLiteral("_conversation_id"), other},
                        {QStringLiteral("_task_id"), other}};
    // The same key once more, deeper down in an object within an array, so that looking at the
    // element's top level alone would not be enough.
    const QJsonObject nested{{QStringLiteral("deeper"), QJsonArray{QJsonObject{{QStringLiteral("_conversation_id"), other}}}}};
    element.insert(QStringLiteral("extra"), nested);
    // One id is used as both conversation and task, so the checks below need just "mine" and
    // "other".
    const ToolResult r = run(QStringLiteral("ApplyPatch"),
                             QJsonObject{{QStringLiteral("patches"), QJsonArray{element}}}, mine, mine);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString path = ws(QStringLiteral("p.txt"));
    QVERIFY(app()->pendingWrites()->has(path));
    QCOMPARE(app()->pendingWrites()->get(path).conversationId, mine);
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // Staging alone has made a checkpoint for the call's task. The second check shows that none
    // was filed under the other id.
    QVERIFY(!store->checkpointIdForTask(mine).isEmpty());
    QVERIFY(store->checkpointIdForTask(other).isEmpty());
}

// What a restore would write over is known file by file: a file the agent
// added, deleted or changed and someone changed since is named; one left as
// the agent left it is not. Folders a patch made for the file it added go
// with the file.
void TestRivodeEditTools::restoreNamesFilesChangedSince()
{
    // Three files with different fates: one deleted by the agent and made again by the user, one
    // edited by both, one edited by the agent alone. With the added p.txt this gives two conflicts
    // and two files that can be undone without asking.
    writeFile(ws(QStringLiteral("gone.txt")), "gone before\n");
    writeFile(ws(QStringLiteral("edited.txt")), "edited before\n");
    writeFile(ws(QStringLiteral("untouched.txt")), "untouched before\n");
    const QString conversation = newId();
    const QString task = newId();
    QVERIFY(run(QStringLiteral("ApplyPatch"),
                QJsonObject{{QStringLiteral("patch"), QStringLiteral("*** Begin Patch\n*** Add File: made/deep/p.txt\n"
                                                                     "+added\n*** End Patch")}},
                conversation, task)
                .ok);
    QVERIFY(run(QStringLiteral("Delete"), json(R"j({"path":"gone.txt"})j"), conversation, task).ok);
    QVERIFY(run(QStringLiteral("Write"), json(R"j({"path":"edited.txt","contents":"agent\n"})j"), conversation, task).ok);
    QVERIFY(run(QStringLiteral("Write"), json(R"j({"path":"untouched.txt","contents":"agent\n"})j"), conversation, task)
                .ok);
    QCOMPARE(readAll(ws(QStringLiteral("made/deep/p.txt"))), QByteArray("added\n"));
    // The user's hand: a file where the agent deleted one, and an edit.
    writeFile(ws(QStringLiteral("gone.txt")), "mine\n");
    // Both files now hold "mine", which is neither what the agent left nor what was there before;
    // that is how a later change is recognised.
    writeFile(ws(QStringLiteral("edited.txt")), "mine\n");

    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->checkpointIdForTask(task);
    QStringList changed;
    // Kept: edited.txt; written over, as the user allowed: gone.txt as it was seen.
    QHash<QString, QByteArray> writeOver;
    // Must run before the restore, while the files still show what the user did. Each entry
    // carries the state it was seen in, which is handed back to the restore as proof of what the
    // user agreed to lose.
    for (const AgentRestoreConflict &file : store->changedSince(id, app()->workspaceService())) {
        changed << file.path;
        if (file.path == QLatin1String("gone.txt"))
            writeOver.insert(file.absolutePath, file.state);
    }
    // The comparison needs a fixed order, so the test does not depend on the one the store gives.
    changed.sort();
    // untouched.txt and the added file are absent from the list, as their content is still the
    // agent's.
    QCOMPARE(changed, (QStringList{QStringLiteral("edited.txt"), QStringLiteral("gone.txt")}));

    // The restore below gets the file to be left alone as a list and the file to be written over
    // as a map from absolute path to the state seen.
    QString error;
    (void)store->restore(id, app()->workspaceService(), &error, nullptr, {ws(QStringLiteral("edited.txt"))},
                         writeOver);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(readAll(ws(QStringLiteral("edited.txt"))), QByteArray("mine\n"));
    QCOMPARE(readAll(ws(QStringLiteral("gone.txt"))), QByteArray("gone before\n"));
    QCOMPARE(readAll(ws(QStringLiteral("untouched.txt"))), QByteArray("untouched before\n"));
    // Both folders go with p.txt, since they were made for it and nothing else is in them.
    QVERIFY(!QFileInfo::exists(ws(QStringLiteral("made"))));
}

void TestRivodeEditTools::madeFoldersGoOnRestore_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    // Written between the tool call and the restore, to show that a user's file holds its folders
    // in place.
    QTest::addColumn<QString>("userFile"); // written by hand after the call; empty: none
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("fs.mkdir of three new folders")
        << "fs.mkdir" << json(R"j({"path":"m/a/b"})j") << QString() << QStringList{"m"} << QStringList{"kept"};
    // "kept" was there before the call, so removal stops below it although the tool walked through
    // it.
    QTest::newRow("fs.mkdir inside a folder that was there")
        << "fs.mkdir" << json(R"j({"path":"kept/x/y"})j") << QString() << QStringList{"kept/x"}
        << QStringList{"kept", "kept/k.txt"};
    // "b" is empty and goes. "a" holds the user's file and stays, and so does "m" above it.
    QTest::newRow("fs.mkdir, the user put a file in the middle one")
        << "fs.mkdir" << json(R"j({"path":"m/a/b"})j") << QStringLiteral("m/a/user.txt") << QStringList{"m/a/b"}
        << QStringList{"m", "m/a", "m/a/user.txt"};
    QTest::newRow("fs.copy of a folder")
        << "fs.copy" << json(R"j({"path":"kept","to":"dup"})j") << QString() << QStringList{"dup"}
        << QStringList{"kept/k.txt", "kept/in/i.txt"};
    // Undoing a move takes both halves: the files are back under "kept" and the folder they were
    // moved to is gone.
    QTest::newRow("fs.move of a folder")
        << "fs.move" << json(R"j({"path":"kept","to":"moved"})j") << QString() << QStringList{"moved"}
        << QStringList{"kept/k.txt", "kept/in/i.txt"};
    // The copies of k.txt and i.txt go, one of them from the very folder that has to stay for the
    // user's file. Removal is thus decided per entry and not for the copied tree as a whole.
    QTest::newRow("fs.copy of a folder the user added to")
        << "fs.copy" << json(R"j({"path":"kept","to":"dup"})j") << QStringLiteral("dup/in/user.txt")
        << QStringList{"dup/k.txt", "dup/in/i.txt"} << QStringList{"dup", "dup/in", "dup/in/user.txt"};
}

// Folders an agent's tool made, on their own or as the far end of a copy or
// move, go with the restore of its turn as far as they hold nothing the
// user put there; a folder that was there before stays.
void TestRivodeEditTools::madeFoldersGoOnRestore()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, userFile);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, left);
    writeFile(ws(QStringLiteral("kept/k.txt")), "k\n");
    writeFile(ws(QStringLiteral("kept/in/i.txt")), "i\n");
    const QString conversation = newId();
    const QString task = newId();
    // The tools are called through the fixture's helper, which is given nothing but a name and
    // arguments here, so the ids travel inside the arguments.
    args.insert(QStringLiteral("_conversation_id"), conversation);
    args.insert(QStringLiteral("_task_id"), task);
    const ToolResult r = call(tool, args);
    QVERIFY2(r.ok, qPrintable(r.errorCode + QLatin1Char(' ') + r.errorMessage));
    if (!userFile.isEmpty())
        writeFile(ws(userFile), "user\n");
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    const QString id = store->checkpointIdForTask(task);
    // Making an empty folder changes no file's content, but it has to be recorded all the same, or
    // there would be nothing to restore.
    QVERIFY(!id.isEmpty());
    QVERIFY(store->canRestore(id));
    QString error;
    (void)store->restore(id, app()->workspaceService(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    for (const QString &path : gone)
        QVERIFY2(!QFileInfo::exists(ws(path)), qPrintable(path));
    for (const QString &path : left)
        QVERIFY2(QFileInfo::exists(ws(path)), qPrintable(path));
}

// The agent's own undo of a turn (Adopt) asks no one: a file changed since
// the agent's last change stays as it is and is named to the model, while
// the rest of the turn is undone.
void TestRivodeEditTools::adoptLeavesFilesChangedSince()
{
    writeFile(ws(QStringLiteral("edited.txt")), "edited before\n");
    writeFile(ws(QStringLiteral("plain.txt")), "plain before\n");
    const QString conversation = newId();
    const QString task = newId();
    QVERIFY(run(QStringLiteral("Write"), json(R"j({"path":"edited.txt","contents":"agent\n"})j"), conversation, task).ok);
    QVERIFY(run(QStringLiteral("Write"), json(R"j({"path":"plain.txt","contents":"agent\n"})j"), conversation, task).ok);
    // Made after the agent's last write, so the file no longer matches what the agent left.
    writeFile(ws(QStringLiteral("edited.txt")), "mine\n");
    const QString id = AgentCheckpointStore::instance()->checkpointIdForTask(task);
    const ToolResult r = call(QStringLiteral("Adopt"), QJsonObject{{QStringLiteral("checkpoint_id"), id},
                                                                   {QStringLiteral("_conversation_id"), conversation}});
    // The call counts as failed although plain.txt was restored: one file left alone is enough.
    // What was undone has to be read from the files, what was not from the "failed" list.
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, QStringLiteral("restore_failed"));
    QCOMPARE(readAll(ws(QStringLiteral("edited.txt"))), QByteArray("mine\n"));
    QCOMPARE(readAll(ws(QStringLiteral("plain.txt"))), QByteArray("plain before\n"));
    const QJsonArray failed = r.data.value(QStringLiteral("failed")).toArray();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("edited.txt"));
    // The name must also stand in the message itself, since the model may see nothing else of the
    // result.
    QVERIFY2(r.errorMessage.contains(QStringLiteral("edited.txt")), qPrintable(r.errorMessage));
}

// The agent's own restore: the user's save lands after the write-back's look
// at plain.txt, before its commit. It stays, and the model is told.
void TestRivodeEditTools::adoptKeepsASaveInTheGap()
{
    writeFile(ws(QStringLiteral("plain.txt")), "plain before\n");
    const QString conversation = newId();
    const QString task = newId();
    QVERIFY(run(QStringLiteral("Write"), json(R"j({"path":"plain.txt","contents":"agent\n"})j"), conversation, task).ok);
    const QString plain = ws(QStringLiteral("plain.txt"));
    // Counts the times the hook fires for plain.txt; other paths do not count, because the name is
    // compared first.
    int saves = 0;
    // The hook runs between the check of the file and the commit of the write-back, a moment no
    // test could hit by timing. It saves the user's text the first time only, so a second attempt
    // would find the file at rest.
    IFileBackend::setWriteBackGapForTests([&](const QString &path) {
        if (QFileInfo(path).fileName() == QLatin1String("plain.txt") && saves++ == 0)
            writeFile(plain, "mine\n");
    });
    // The hook refers to local variables, so it must be gone before they are. The guard is
    // declared after them and is thus destroyed first, also when a failing check leaves the
    // function early.
    const auto reset = qScopeGuard([] { IFileBackend::setWriteBackGapForTests({}); });
    const QString id = AgentCheckpointStore::instance()->checkpointIdForTask(task);
    const ToolResult r = call(QStringLiteral("Adopt"), QJsonObject{{QStringLiteral("checkpoint_id"), id},
                                                                   {QStringLiteral("_conversation_id"), conversation}});
    // Exactly once: zero would mean that the gap was never reached and the test proved nothing,
    // two that the write-back had tried again over the user's save.
    QCOMPARE(saves, 1);
    QVERIFY(!r.ok);
    QCOMPARE(readAll(plain), QByteArray("mine\n"));
    const QJsonArray failed = r.data.value(QStringLiteral("failed")).toArray();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("plain.txt"));
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included after it, as the last line does.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestRivodeEditTools)
#include "tst_rivodeedittools.moc"
