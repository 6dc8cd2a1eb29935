/*
 * Checks the text replacement, patch and range reading tools on real files in a temp workspace, by
 * their status and error code, the bytes left on disk, the bus events and the staged text. Calls
 * take one of two ways: call() goes through the app's tool registry, whose replace and read
 * instances see the disk only, while tools built in a test with the pending-write store also see
 * staged text. Functions ending in _data supply rows to the test of the same name. Workspace,
 * settings, event bus and pending writes belong to the one app object, so init() and cleanup() put
 * them in a known state around each row. Event checks note the latest sequence number first and
 * then look only at what came after it.
 */
#include "core/workspace/agentchangereview.h"
#include "core/workspace/ifilebackend.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/tools/fs/fsedittools.h"
#include "core/tools/fs/fsrangetool.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <QtConcurrent>
#include <QTest>

namespace {
// Builds one entry of the "patches" argument. An `expected` of 0 or less leaves expected_count out
// altogether, so this helper cannot send a count of zero; the replaceText rows insert that key by
// hand.
QJsonObject patch(const QString &path, const QString &oldText, const QString &newText, int expected = 0)
{
    QJsonObject p{{QStringLiteral("path"), path}, {QStringLiteral("old_text"), oldText}, {QStringLiteral("new_text"), newText}};
    if (expected > 0)
        p.insert(QStringLiteral("expected_count"), expected);
    return p;
}

// A missing key or a value that is no array gives an empty list, and an item that is no string
// gives an empty string. Nothing is reported, so where a test expects an empty list this cannot
// tell an absent key from an empty array.
QStringList strings(const QJsonValue &value)
{
    QStringList out;
    for (const QJsonValue &item : value.toArray())
        out.append(item.toString());
    return out;
}

QByteArray numberedLines(int count)
{
    QByteArray out;
    for (int i = 1; i <= count; ++i)
        out += "line " + QByteArray::number(i) + '\n';
    return out;
}
}

// QObject has to be the first base for moc to accept the class. Qt Test finds the tests among the
// private slots and treats initTestCase, init, cleanup and the _data names specially, so renaming
// one of those, or moving it out of the slots section, silently changes what runs.
class TestFsEditTools : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void catalogue();
    void replaceText_data();
    void replaceText();
    void replaceTextEvent();
    void replaceTextOfStagedContent();
    void replaceTextCheckpointsDiskNotStaged();
    void editsKeepMarksAndBreaks_data();
    void editsKeepMarksAndBreaks();
    void editOfStagedNewFileStaysNew_data();
    void editOfStagedNewFileStaysNew();
    void applyPatch_data();
    void applyPatch();
    void applyPatchWriteFailureKeepsEarlierFiles();
    void applyPatchFailedFilesNamedOthersWritten_data();
    void applyPatchFailedFilesNamedOthersWritten();
    void applyPatchEventsAndCheckpoint();
    void applyPatchOppositeOrdersNeitherDeadlockNorLose();
    void readRangeLines_data();
    void readRangeLines();
    void readRangeBytes_data();
    void readRangeBytes();
    void readRangeFailures_data();
    void readRangeFailures();
    void readRangeAcrossChunks();
    void readRangeFromEnd_data();
    void readRangeFromEnd();
    void readRangeNearEndOfLargeFile();
    void readRangeStaged();
    void cancelledCallsTouchNothing();

};

// Runs once, before the first test. The grants are not renewed by init(), so the later tests
// depend on them outlasting the closing and reopening of the workspace.
void TestFsEditTools::initTestCase()
{
    grantPermissions({"fs.read", "fs.write"});
}

// Runs before each test and, in tests with data, before each row, so no row finds files of the one
// before it.
void TestFsEditTools::init()
{
    openWorkspace();
    // Several tests switch this off, and a failing check returns from the test before it can be
    // switched back. Setting it here keeps such a failure from spreading to later tests, which
    // expect edits to reach the disk.
    app()->settings()->setAgentAutoApplyWrites(true);
}

// Qt Test calls this after a failed test as well. closeWorkspace() empties the pending writes
// before the folder goes, so a staged text cannot outlive its workspace.
void TestFsEditTools::cleanup()
{
    closeWorkspace();
}

// Pins the parts of the registered definitions that callers see: permissions, cancellation,
// timeout and schema limits. They are fetched by tool name from the registry, so a tool that is
// not registered under that name fails here as well.
void TestFsEditTools::catalogue()
{
    ToolRegistry *registry = app()->toolRegistry();
    const ToolDefinition range = registry->definition(QStringLiteral("fs.read_range"));
    QCOMPARE(range.requiredPermissions, QStringList{QStringLiteral("fs.read")});
    QVERIFY(range.supportsCancellation);
    const ToolDefinition replace = registry->definition(QStringLiteral("fs.replace_text"));
    QCOMPARE(replace.defaultTimeoutMs, 20000);
    // Only the number of required arguments is pinned, not their names.
    QCOMPARE(replace.inputSchema.value(QStringLiteral("required")).toArray().size(), 3);
    const ToolDefinition patches = registry->definition(QStringLiteral("fs.apply_patch"));
    QCOMPARE(patches.requiredPermissions, QStringList{QStringLiteral("fs.write")});
    // A missing level in this chain turns into an empty object rather than an error, so a schema
    // that was moved or renamed shows up below as a maxItems of 0 instead of 32.
    const QJsonObject items = patches.inputSchema.value(QStringLiteral("properties")).toObject()
                                  .value(QStringLiteral("patches")).toObject();
    QCOMPARE(items.value(QStringLiteral("maxItems")).toInt(), 32);
}

// Each row gives the file before, the arguments, the file after, and the status with its error
// code. Rows that must be refused repeat the first text as the last one: that is how they state
// that nothing was written.
void TestFsEditTools::replaceText_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    // The path is left out here because replaceText() adds the same one to each row.
    auto edit = [](const QString &oldText, const QString &newText) {
        return QJsonObject{{QStringLiteral("old_text"), oldText}, {QStringLiteral("new_text"), newText}};
    };
    QTest::newRow("one exact match") << QByteArray("alpha\nbeta\ngamma\n") << edit("beta", "BETA")
                                     << QByteArray("alpha\nBETA\ngamma\n") << 200 << QString();
    // The old text has no indentation while the file indents the call by eight spaces, and still
    // it matches. The new text goes in as given: its own four spaces replace the eight.
    QTest::newRow("indentation differs") << QByteArray("fn {\n        call();\n}\n") << edit("fn {\ncall();\n}", "fn {\n    done();\n}")
                                         << QByteArray("fn {\n    done();\n}\n") << 200 << QString();
    // Both texts of the call use plain line feeds. "b\nc" has to match "b\r\nc", and the break
    // inside the replacement has to be written as CRLF, or the file would end up with mixed
    // breaks.
    QTest::newRow("CRLF file stays CRLF") << QByteArray("a\r\nb\r\nc\r\n") << edit("b\nc", "B\nC")
                                          << QByteArray("a\r\nB\r\nC\r\n") << 200 << QString();
    QTest::newRow("UTF-8 mark kept") << QByteArray("\xEF\xBB\xBFx=1\n") << edit("x=1", "x=2")
                                     << QByteArray("\xEF\xBB\xBFx=2\n") << 200 << QString();
    // Without this flag the same file and texts are refused with multiple_matches, as the "two
    // matches" row shows.
    QJsonObject all = edit("a", "b");
    all.insert(QStringLiteral("replace_all"), true);
    QTest::newRow("replace all") << QByteArray("a\na\n") << all << QByteArray("b\nb\n") << 200 << QString();
    // Used twice: with two matches the count is met and both are replaced, with three the call
    // fails with replacement_count_mismatch and replaces none.
    QJsonObject two = edit("a", "b");
    two.insert(QStringLiteral("expected_count"), 2);
    QTest::newRow("expected count met") << QByteArray("a\na\n") << two << QByteArray("b\nb\n") << 200 << QString();

    // "2|" looks like a line number put in front by a listing, but here it belongs to the text.
    // Taking it off either argument would change what is matched or lose the prefix in the file.
    QTest::newRow("text's own bar numbers are kept")
        << QByteArray("1|apple\n2|banana\n") << edit("2|banana", "2|banana\n3|cherry")
        << QByteArray("1|apple\n2|banana\n3|cherry\n") << 200 << QString();
    // "foo" does occur at the start of "foobar", but the old text goes on with a line break where
    // the file has "bar". A match that ignored the break would leave "baz" and "bar" on lines of
    // their own.
    QTest::newRow("line break of a last line does not match inside a line")
        << QByteArray("x\nfoobar\n") << edit("foo\n", "baz\n") << QByteArray("x\nfoobar\n") << 404
        << "text_not_found";
    QTest::newRow("not found") << QByteArray("hello world\n") << edit("goodbye moon", "x") << QByteArray("hello world\n")
                               << 404 << "text_not_found";
    QTest::newRow("two matches") << QByteArray("a\na\n") << edit("a", "b") << QByteArray("a\na\n") << 409
                                 << "multiple_matches";
    QTest::newRow("expected count missed") << QByteArray("a\na\na\n") << two << QByteArray("a\na\na\n") << 409
                                           << "replacement_count_mismatch";
    // The old text is absent and the new text is there already. That gets its own code, so a
    // caller repeating an edit can tell it from a wrong old text, which gives text_not_found.
    QTest::newRow("already applied") << QByteArray("value = 123456\n") << edit("value = 0", "value = 123456")
                                     << QByteArray("value = 123456\n") << 409 << "already_applied";
    QTest::newRow("old equals new") << QByteArray("same\n") << edit("same", "same") << QByteArray("same\n") << 400
                                    << "invalid_input";
    // One match exists, so the refusal comes from the argument itself: a count of zero is invalid
    // input, not a mismatch.
    QJsonObject zero = edit("a", "b");
    zero.insert(QStringLiteral("expected_count"), 0);
    QTest::newRow("expected count zero") << QByteArray("a\n") << zero << QByteArray("a\n") << 400 << "invalid_input";
    // The byte E9 followed by a space is not valid UTF-8. The edit concerns only "ok", yet the
    // file is refused as a whole and keeps its bytes.
    QTest::newRow("invalid UTF-8 refused") << QByteArray("caf\xE9 ok\n") << edit("ok", "fine")
                                           << QByteArray("caf\xE9 ok\n") << 400 << "encoding_error";
    // The length is given because the data holds a NUL, at which a plain QByteArray("...") would
    // stop. The literal is split because "\xFE" would otherwise take the following 'a' as another
    // hex digit.
    QTest::newRow("UTF-16 refused") << QByteArray("\xFF\xFE" "a\0", 4) << edit("a", "b") << QByteArray("\xFF\xFE" "a\0", 4)
                                    << 400 << "encoding_error";
    QTest::newRow("binary refused") << QByteArray("ab\0cd", 5) << edit("ab", "xy") << QByteArray("ab\0cd", 5) << 400
                                    << "is_binary";
}

// The file is compared for refused calls too, so an error that comes back after a partial write
// would be caught.
void TestFsEditTools::replaceText()
{
    QFETCH(QByteArray, before);
    QFETCH(QJsonObject, args);
    QFETCH(QByteArray, after);
    QFETCH(int, status);
    QFETCH(QString, code);
    writeFile(ws("f.txt"), before);
    // args is this row's own copy, so adding the path does not alter the data table.
    args.insert(QStringLiteral("path"), QStringLiteral("f.txt"));
    const ToolResult r = call(QStringLiteral("fs.replace_text"), args);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(readAll(ws("f.txt")), after);
    if (r.ok) {
        QCOMPARE(r.data.value(QStringLiteral("applied")).toBool(), true);
        // The sizes are those of the bytes on disk, with the UTF-8 mark and the CRs counted: 7
        // before and after in the "UTF-8 mark kept" row, 9 and 9 in the CRLF row.
        QCOMPARE(r.data.value(QStringLiteral("bytes_before")).toInteger(), before.size());
        QCOMPARE(r.data.value(QStringLiteral("bytes_after")).toInteger(), after.size());
    }
}

// The call uses the names file_path, old_string and new_string instead of path, old_text and
// new_text, so it also shows that these are accepted. Three replacements in one file must give one
// event holding the whole text before and after.
void TestFsEditTools::replaceTextEvent()
{
    writeFile(ws("e.txt"), "x x x\n");
    // Must be taken before the call; the bus still holds events of earlier tests, and those would
    // be counted too.
    const qint64 seq = app()->eventBus()->latestSeq();
    const ToolResult r = call(QStringLiteral("fs.replace_text"), {{QStringLiteral("file_path"), QStringLiteral("e.txt")},
                                                                  {QStringLiteral("old_string"), QStringLiteral("x")},
                                                                  {QStringLiteral("new_string"), QStringLiteral("y")},
                                                                  {QStringLiteral("replace_all"), true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("replacements")).toInt(), 3);
    const QList<BusEvent> written = eventsOfType(QStringLiteral("workspace.file_written"), seq);
    QCOMPARE(written.size(), 1);
    const QJsonObject payload = written.first().payload;
    // Pins the whole set of payload fields. A reader asking for an absent key only gets an empty
    // or false value, so the count is what reveals an added or dropped field; it has to be changed
    // together with the payload.
    QCOMPARE(payload.size(), 11);
    QCOMPARE(payload.value(QStringLiteral("conversation_id")).toString(), QString());
    QCOMPARE(payload.value(QStringLiteral("before")).toString(), QStringLiteral("x x x\n"));
    QCOMPARE(payload.value(QStringLiteral("after")).toString(), QStringLiteral("y y y\n"));
    QCOMPARE(payload.value(QStringLiteral("replacements")).toInt(), 3);
    QCOMPARE(payload.value(QStringLiteral("created")).toBool(), false);
    QCOMPARE(payload.value(QStringLiteral("staged")).toBool(), false);
}

// Follows one file through four edits: "one" to "two" staged, "two" to "three" staged on top of
// it, a call through the registry that misses, and "three" to "four" written to disk. Each step
// depends on the state left by the one before, so their order matters.
void TestFsEditTools::replaceTextOfStagedContent()
{
    // Built with the app's own pending-write store, so what it stages can be checked there and is
    // cleared by cleanup().
    FsReplaceTextTool tool(app()->workspaceService(), app()->eventBus(), app()->pendingWrites());
    writeFile(ws("s.txt"), "one\n");
    // With automatic writing off, the same call stages its result: it succeeds, but the file keeps
    // its old text.
    app()->settings()->setAgentAutoApplyWrites(false);
    const qint64 seq = app()->eventBus()->latestSeq();
    const QJsonObject args{{QStringLiteral("path"), QStringLiteral("s.txt")},
                           {QStringLiteral("old_text"), QStringLiteral("one")},
                           {QStringLiteral("new_text"), QStringLiteral("two")}};
    ToolResult r = tool.execute(args, ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), true);
    QCOMPARE(r.data.value(QStringLiteral("applied")).toBool(), false);
    QCOMPARE(readAll(ws("s.txt")), QByteArray("one\n"));
    QCOMPARE(app()->pendingWrites()->contentIfStaged(ws("s.txt")), QStringLiteral("two\n"));
    const QList<BusEvent> staged = eventsOfType(QStringLiteral("workspace.file_staged"), seq);
    QCOMPARE(staged.size(), 1);
    // The size of the proposed text "two\n", reported as bytes_written although nothing has
    // reached the disk.
    QCOMPARE(staged.first().payload.value(QStringLiteral("bytes_written")).toInteger(), 4);

    // The next edit works on the staged text; the registry's instance sees only the disk.
    r = tool.execute({{QStringLiteral("path"), QStringLiteral("s.txt")},
                      {QStringLiteral("old_text"), QStringLiteral("two")},
                      {QStringLiteral("new_text"), QStringLiteral("three")}},
                     ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(app()->pendingWrites()->contentIfStaged(ws("s.txt")), QStringLiteral("three\n"));
    r = call(QStringLiteral("fs.replace_text"), {{QStringLiteral("path"), QStringLiteral("s.txt")},
                                                 {QStringLiteral("old_text"), QStringLiteral("three")},
                                                 {QStringLiteral("new_text"), QStringLiteral("four")}});
    // The disk still holds "one", so the text "three", which is only staged, cannot be found by
    // this instance.
    QCOMPARE(r.errorCode, QStringLiteral("text_not_found"));

    // With automatic writing on again, the edit still starts from the staged "three" but goes to
    // the file. The disk jumps from "one" to "four".
    app()->settings()->setAgentAutoApplyWrites(true);
    r = tool.execute({{QStringLiteral("path"), QStringLiteral("s.txt")},
                      {QStringLiteral("old_text"), QStringLiteral("three")},
                      {QStringLiteral("new_text"), QStringLiteral("four")}},
                     ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("applied")).toBool(), true);
    QCOMPARE(readAll(ws("s.txt")), QByteArray("four\n"));
    // The staged entry has to go once its text has been built into the file; left behind,
    // accepting it later would put "three" back over "four".
    QVERIFY(!app()->pendingWrites()->has(ws("s.txt")));
}

// Automatic writing is on, from init(), so both edits start from staged text and are written. What
// is under test is the checkpoint taken on the way: it has to hold the state of the disk, which
// for new.txt means that there was no file.
void TestFsEditTools::replaceTextCheckpointsDiskNotStaged()
{
    FsReplaceTextTool tool(app()->workspaceService(), app()->eventBus(), app()->pendingWrites());
    // The checkpoint store is one instance for the whole process. A fresh id keeps restoreLatest()
    // below from meeting checkpoints of another test.
    const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeFile(ws("on-disk.txt"), "disk\n");
    // The file on disk and the staged text differ on purpose: if the checkpoint took the wrong
    // one, undo would bring back "staged" instead of "disk".
    app()->pendingWrites()->stage({ws("on-disk.txt"), QStringLiteral("on-disk.txt"), QStringLiteral("disk\n"),
                                   QStringLiteral("staged\n"), false, QString(), {}});
    // Staged as a new file, with no text before it, and never written, so undo has to delete it.
    app()->pendingWrites()->stage(
        {ws("new.txt"), QStringLiteral("new.txt"), QString(), QStringLiteral("fresh\n"), true, QString(), {}});
    // The conversation id goes in with the arguments because execute() is called directly, without
    // the pipeline that would turn it into the call's scope.
    for (const auto &[path, oldText] : {std::pair{"on-disk.txt", "staged"}, std::pair{"new.txt", "fresh"}}) {
        const ToolResult r = tool.execute({{QStringLiteral("path"), QString::fromLatin1(path)},
                                           {QStringLiteral("old_text"), QString::fromLatin1(oldText)},
                                           {QStringLiteral("new_text"), QStringLiteral("edited")},
                                           {QStringLiteral("_conversation_id"), conversation}},
                                          ToolExecutionContext());
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
    }
    QCOMPARE(readAll(ws("on-disk.txt")), QByteArray("edited\n"));
    QCOMPARE(readAll(ws("new.txt")), QByteArray("edited\n"));
    QString error;
    const QStringList restored =
        AgentCheckpointStore::instance()->restoreLatest(conversation, app()->workspaceService(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The two edits were separate calls of one conversation, and a single restore undoes both.
    QCOMPARE(restored.size(), 2);
    // Undo brings back what was on disk, never text that was only proposed.
    QCOMPARE(readAll(ws("on-disk.txt")), QByteArray("disk\n"));
    QVERIFY(!QFile::exists(ws("new.txt")));
}

// The rows mix byte order marks, LF, CRLF and lone CRs in one file. Each edit touches text away
// from them or spans a single break, so a tool that normalised the whole file on reading or
// writing would differ from `after` somewhere.
void TestFsEditTools::editsKeepMarksAndBreaks_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("oldText");
    QTest::addColumn<QString>("newText");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("BOM + LF") << QByteArray("\xEF\xBB\xBFx=1\ny=2\n") << "y=2" << "y=3"
                              << QByteArray("\xEF\xBB\xBFx=1\ny=3\n");
    // Nine bytes of marks in front of the text. Dropping them all on reading and writing one back
    // would shorten the file by six bytes.
    QTest::newRow("three BOMs") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBFx=1\n") << "x=1" << "x=2"
                                << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBFx=2\n");
    // The literal is split after the mark because 'a' is a hex digit and would be read as part of
    // the last escape.
    QTest::newRow("BOM + CRLF") << QByteArray("\xEF\xBB\xBF" "a\r\nb\r\nc\r\n") << "b\nc" << "B\nC"
                                << QByteArray("\xEF\xBB\xBF" "a\r\nB\r\nC\r\n");
    // A lone CR is not a line break here: it is part of its line and has to come back as CR,
    // neither dropped nor turned into a line feed.
    QTest::newRow("bare CR inside a line") << QByteArray("10%\r20%\ndone = 0\n") << "done = 0" << "done = 1"
                                           << QByteArray("10%\r20%\ndone = 1\n");
    QTest::newRow("bare CR inside a line of a CRLF file") << QByteArray("10%\r20%\r\ndone = 0\r\n") << "done = 0"
                                                          << "done = 1" << QByteArray("10%\r20%\r\ndone = 1\r\n");
    // No single break style describes this file, so each line has to keep its own: the CRLF after
    // "c" stays although the line before it ends in LF.
    QTest::newRow("mixed") << QByteArray("a\r\nb\nc\r\nd\n") << "c" << "C" << QByteArray("a\r\nb\nC\r\nd\n");
    // Two lines become one. The LF between "b" and "c" goes with the old text, while the CRLF
    // after "c" lies outside it and now ends the line "B".
    QTest::newRow("BOM, mixed and bare CR, edit over two lines")
        << QByteArray("\xEF\xBB\xBFh\rx\r\nb\nc\r\nd\n") << "b\nc" << "B"
        << QByteArray("\xEF\xBB\xBFh\rx\r\nB\r\nd\n");
}

// Everything outside the edit comes back byte for byte: from both tools, when
// the review reverts an edit and when it accepts a staged one.
void TestFsEditTools::editsKeepMarksAndBreaks()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, oldText);
    QFETCH(QString, newText);
    QFETCH(QByteArray, after);

    writeFile(ws("r.txt"), before);
    // Noted before the call, as the review record below is built from the event this call
    // publishes.
    const qint64 seq = app()->eventBus()->latestSeq();
    ToolResult r = call(QStringLiteral("fs.replace_text"), {{QStringLiteral("path"), QStringLiteral("r.txt")},
                                                             {QStringLiteral("old_text"), oldText},
                                                             {QStringLiteral("new_text"), newText}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws("r.txt")), after);
    const QList<BusEvent> written = eventsOfType(QStringLiteral("workspace.file_written"), seq);
    QCOMPARE(written.size(), 1);
    FileChangeRecord record;
    record.path = QStringLiteral("r.txt");
    record.absolutePath = ws("r.txt");
    // The review gets its texts from the event alone. The payload therefore has to carry the marks
    // and CRs unchanged; if it held a cleaned-up text, the revert could not give the original
    // bytes back.
    record.before = written.first().payload.value(QStringLiteral("before")).toString();
    record.after = written.first().payload.value(QStringLiteral("after")).toString();
    QCOMPARE(record.after.toUtf8(), after);
    QString error;
    QVERIFY2(AgentChangeReview::reject(record, &error), qPrintable(error));
    // The revert is compared with the bytes first written, not with a decoded text, which could
    // hide a lost mark.
    QCOMPARE(readAll(ws("r.txt")), before);

    // Starts from a new file with the same bytes, so the patch tool is judged apart from the
    // replacement and revert before it.
    writeFile(ws("p.txt"), before);
    r = call(QStringLiteral("fs.apply_patch"),
             {{QStringLiteral("patches"), QJsonArray{patch("p.txt", oldText, newText)}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws("p.txt")), after);

    FsReplaceTextTool tool(app()->workspaceService(), app()->eventBus(), app()->pendingWrites());
    writeFile(ws("s.txt"), before);
    // Off only while the edit is staged, then on again: accepting the staged change below is what
    // has to write the file.
    app()->settings()->setAgentAutoApplyWrites(false);
    QVERIFY(tool.execute({{QStringLiteral("path"), QStringLiteral("s.txt")},
                          {QStringLiteral("old_text"), oldText},
                          {QStringLiteral("new_text"), newText}},
                         ToolExecutionContext())
                .ok);
    app()->settings()->setAgentAutoApplyWrites(true);
    // The record still holds the before and after texts of r.txt. They fit s.txt as well, since
    // both files began with the same bytes and got the same edit.
    record.path = QStringLiteral("s.txt");
    record.absolutePath = ws("s.txt");
    record.staged = true;
    QVERIFY2(AgentChangeReview::accept(record, &error), qPrintable(error));
    QCOMPARE(readAll(ws("s.txt")), after);
}

// The one column says whether automatic writing is on when the second call edits the proposed
// file, and so whether that edit is staged again or written.
void TestFsEditTools::editOfStagedNewFileStaysNew_data()
{
    QTest::addColumn<bool>("applyEdit");
    QTest::newRow("edit staged too") << false;
    QTest::newRow("edit applied") << true;
}

// A file proposed by the agent and never accepted: whatever edits follow, the
// change is a new file, and rejecting it removes the file.
void TestFsEditTools::editOfStagedNewFileStaysNew()
{
    QFETCH(bool, applyEdit);
    FsReplaceTextTool tool(app()->workspaceService(), app()->eventBus(), app()->pendingWrites());
    // Off in both rows, so that the file first exists only as a proposal, with nothing on disk.
    app()->settings()->setAgentAutoApplyWrites(false);
    QVERIFY(call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("fresh.txt")},
                                              {QStringLiteral("content"), QStringLiteral("proposed\n")}})
                .ok);
    app()->settings()->setAgentAutoApplyWrites(applyEdit);
    // Taken after the fs.write call, whose own staging event would otherwise be counted in the row
    // that stages the edit too.
    const qint64 seq = app()->eventBus()->latestSeq();
    const ToolResult r = tool.execute({{QStringLiteral("path"), QStringLiteral("fresh.txt")},
                                       {QStringLiteral("old_text"), QStringLiteral("proposed")},
                                       {QStringLiteral("new_text"), QStringLiteral("edited")}},
                                      ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString type = applyEdit ? QStringLiteral("workspace.file_written") : QStringLiteral("workspace.file_staged");
    const QList<BusEvent> events = eventsOfType(type, seq);
    QCOMPARE(events.size(), 1);
    const QJsonObject payload = events.first().payload;
    // The edit had "proposed\n" to start from, but compared with the disk the file is still new.
    // Reporting created as false, or the proposal as the text before, would make a later revert
    // write a file the user never had.
    QCOMPARE(payload.value(QStringLiteral("created")).toBool(), true);
    QCOMPARE(payload.value(QStringLiteral("before")).toString(), QString());
    if (!applyEdit) {
        // The second proposal replaces the first under the same path and keeps its nature: a new
        // file, nothing before it, and the latest text.
        const PendingWrite pending = app()->pendingWrites()->get(ws("fresh.txt"));
        QVERIFY(pending.isNewFile);
        QCOMPARE(pending.before, QString());
        QCOMPARE(pending.content, QStringLiteral("edited\n"));
        // In this row nothing was written, so there is no file for the revert below to remove.
        return;
    }
    QCOMPARE(readAll(ws("fresh.txt")), QByteArray("edited\n"));
    FileChangeRecord record;
    record.path = QStringLiteral("fresh.txt");
    record.absolutePath = ws("fresh.txt");
    record.before = payload.value(QStringLiteral("before")).toString();
    record.after = payload.value(QStringLiteral("after")).toString();
    // Taken from the event rather than set to true, so the test covers the whole way from the
    // tool's payload to the review. This flag is what tells a file to be removed from one whose
    // earlier text was empty.
    record.created = payload.value(QStringLiteral("created")).toBool();
    QString error;
    QVERIFY2(AgentChangeReview::reject(record, &error), qPrintable(error));
    QVERIFY(!QFile::exists(ws("fresh.txt")));
}

// Each row runs one call on a.txt and b.txt. `applied` counts patches and `changed` lists files,
// so the two may differ: two patches of one file give 2 and one name. Refused rows expect both
// files untouched, which pins that a patch that does not fit stops the call before the first
// write.
void TestFsEditTools::applyPatch_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<QJsonArray>("patches");
    QTest::addColumn<QByteArray>("aAfter");
    QTest::addColumn<QByteArray>("bAfter");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("applied");
    QTest::addColumn<QStringList>("changed");

    const QByteArray a("one\ntwo\nthree\n");
    const QByteArray b("alpha\nbeta\n");
    const QString pa = QStringLiteral("a.txt");
    const QString pb = QStringLiteral("b.txt");
    QTest::newRow("one patch") << a << b << QJsonArray{patch(pa, "two", "2")} << QByteArray("one\n2\nthree\n") << b << 200
                               << QString() << 1 << QStringList{pa};
    QTest::newRow("two files") << a << b << QJsonArray{patch(pa, "one", "1"), patch(pb, "beta", "B")}
                               << QByteArray("1\ntwo\nthree\n") << QByteArray("alpha\nB\n") << 200 << QString() << 2
                               << QStringList{pa, pb};
    // The patch of a.txt fits by itself. It still must not be written, because the one for b.txt
    // finds no match.
    QTest::newRow("second file misses, neither written")
        << a << b << QJsonArray{patch(pa, "one", "1"), patch(pb, "gamma", "G")} << a << b << 409
        << "patch_context_not_found" << 0 << QStringList();
    // The patches of a.txt are not next to each other in the list, yet both end up in the file.
    // Files are listed in the order in which they are first named: a.txt, then b.txt.
    QTest::newRow("two patches of one file compose")
        << a << b << QJsonArray{patch(pa, "one", "1"), patch(pb, "alpha", "A"), patch(pa, "three", "3")}
        << QByteArray("1\ntwo\n3\n") << QByteArray("A\nbeta\n") << 200 << QString() << 3 << QStringList{pa, pb};
    // "middle line" is not in the file at the start; it exists only as the result of the first
    // patch. Matching each patch against the original text would fail here.
    QTest::newRow("later patch matches the earlier result")
        << a << b << QJsonArray{patch(pa, "two", "middle line"), patch(pa, "middle line", "2")}
        << QByteArray("one\n2\nthree\n") << b << 200 << QString() << 2 << QStringList{pa};
    // The reverse case: "two\nthree" is in the original file, but after the first patch the text
    // reads "2\nthree". Later patches are held against the current text, so this one fails and the
    // first is not written either.
    QTest::newRow("later patch loses its context to an earlier one")
        << a << b << QJsonArray{patch(pa, "two", "2"), patch(pa, "two\nthree", "x")} << a << b << 409
        << "patch_context_not_found" << 0 << QStringList();
    // Ten patches of one file, far enough apart to be worked out at once,
    // with a patch of another file among them.
    QByteArray listed;
    // Grows along with the input, so the expected file comes from the same loop that makes the
    // patches.
    QByteArray listedAfter;
    QJsonArray ten;
    // Picks i = 1, 5, 9 up to 37, ten lines to be put in upper case, and adds the patch of b.txt
    // at i = 20, after the fifth of them. That makes 11 patches, with three untouched lines
    // between patched ones.
    for (int i = 0; i < 40; ++i) {
        const QByteArray line = "entry " + QByteArray::number(i).rightJustified(4, '0') + " of the sample list";
        listed += line + '\n';
        listedAfter += (i % 4 == 1 ? line.toUpper() : line) + '\n';
        if (i % 4 == 1)
            ten.append(patch(pa, QString::fromUtf8(line), QString::fromUtf8(line.toUpper())));
        if (i == 20)
            ten.append(patch(pb, "beta", "B"));
    }
    QTest::newRow("many patches of one file") << listed << b << ten << listedAfter << QByteArray("alpha\nB\n") << 200
                                              << QString() << 11 << QStringList{pa, pb};
    // The added patch looks for upper-case text that only the first patch produces. If patches of
    // one file are worked out together, this one still has to see their result; 12 are counted as
    // applied.
    QJsonArray chained = ten;
    chained.append(patch(pa, "ENTRY 0001 OF THE SAMPLE LIST", "first"));
    QTest::newRow("many patches, the last one on an earlier result")
        << listed << b << chained << QByteArray(listedAfter).replace("ENTRY 0001 OF THE SAMPLE LIST", "first")
        << QByteArray("alpha\nB\n") << 200 << QString() << 12 << QStringList{pa, pb};
    QJsonArray conflicting = ten;
    conflicting.append(patch(pa, "entry 0002 of the sample list", "x", 2));
    QTest::newRow("many patches, the last one misses its count")
        << listed << b << conflicting << listed << b << 409 << "patch_conflict" << 0 << QStringList();
    // Three matches where two are expected. The patch tool names this patch_conflict, while
    // fs.replace_text has replacement_count_mismatch for it.
    QTest::newRow("count conflict") << QByteArray("x\nx\nx\n") << b << QJsonArray{patch(pa, "x", "y", 2)}
                                    << QByteArray("x\nx\nx\n") << b << 409 << "patch_conflict" << 0 << QStringList();
    QTest::newRow("expected count met") << QByteArray("x\nx\n") << b << QJsonArray{patch(pa, "x", "y", 2)}
                                        << QByteArray("y\ny\n") << b << 200 << QString() << 1 << QStringList{pa};
    // A patch whose result is already in the file does not fail the call: it succeeds with no
    // patch applied and no file changed. fs.replace_text answers the same situation with 409.
    QTest::newRow("already applied is skipped")
        << QByteArray("value = 123456\n") << b << QJsonArray{patch(pa, "value = 0", "value = 123456")}
        << QByteArray("value = 123456\n") << b << 200 << QString() << 0 << QStringList();
    QTest::newRow("old equals new") << a << b << QJsonArray{patch(pa, "one", "one")} << a << b << 400 << "invalid_input"
                                    << 0 << QStringList();
    // The faulty patch comes last and concerns the other file; b.txt must stay as it was although
    // its patch is good.
    QTest::newRow("empty old text after a good patch")
        << a << b << QJsonArray{patch(pb, "beta", "B"), patch(pa, "", "x")} << a << b << 400 << "invalid_input" << 0
        << QStringList();
    // The missing file is found out before anything is written, so the good patch of a.txt has no
    // effect.
    QTest::newRow("missing target") << a << b << QJsonArray{patch(pa, "one", "1"), patch("none.txt", "x", "y")} << a << b
                                    << 404 << "not_found" << 0 << QStringList();
    // applyPatch() creates this folder for each row.
    QTest::newRow("directory target") << a << b << QJsonArray{patch("dir", "x", "y")} << a << b << 400 << "not_file" << 0
                                      << QStringList();
    QTest::newRow("invalid UTF-8 refused") << QByteArray("caf\xE9\nok\n") << b << QJsonArray{patch(pa, "ok", "fine")}
                                           << QByteArray("caf\xE9\nok\n") << b << 400 << "encoding_error" << 0
                                           << QStringList();
    QTest::newRow("binary refused") << QByteArray("x\0y", 3) << b << QJsonArray{patch(pa, "x", "z")}
                                    << QByteArray("x\0y", 3) << b << 400 << "is_binary" << 0 << QStringList();
    QTest::newRow("CRLF file stays CRLF") << QByteArray("a\r\nb\r\n") << b << QJsonArray{patch(pa, "a\nb", "c\nd")}
                                          << QByteArray("c\r\nd\r\n") << b << 200 << QString() << 1 << QStringList{pa};
    QTest::newRow("UTF-8 mark kept") << QByteArray("\xEF\xBB\xBFk=1\n") << b << QJsonArray{patch(pa, "k=1", "k=2")}
                                     << QByteArray("\xEF\xBB\xBFk=2\n") << b << 200 << QString() << 1
                                     << QStringList{pa};
    // Both spellings lead to a.txt. Treated as two files, each patch would start from the original
    // text and the second write would undo the first; instead they compose, and the file is listed
    // once, under the first spelling.
    QTest::newRow("file named twice by different spellings")
        << a << b << QJsonArray{patch(pa, "one", "1"), patch("./dir/../a.txt", "two", "2")}
        << QByteArray("1\n2\nthree\n") << b << 200 << QString() << 2 << QStringList{pa};
}

void TestFsEditTools::applyPatch()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QJsonArray, patches);
    QFETCH(QByteArray, aAfter);
    QFETCH(QByteArray, bAfter);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(int, applied);
    QFETCH(QStringList, changed);
    writeFile(ws("a.txt"), a);
    writeFile(ws("b.txt"), b);
    // Needed by two rows: as the target that is a folder, and as a real step in the path
    // "./dir/../a.txt".
    QVERIFY(QDir().mkpath(ws("dir")));
    const ToolResult r = call(QStringLiteral("fs.apply_patch"), {{QStringLiteral("patches"), patches}});
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    // Both files are read back in each row, the refused ones included, so a file written before
    // the error was noticed would show.
    QCOMPARE(readAll(ws("a.txt")), aAfter);
    QCOMPARE(readAll(ws("b.txt")), bAfter);
    // The counts and the list of files are compared for successful calls only.
    if (r.ok) {
        QCOMPARE(r.data.value(QStringLiteral("patches_applied")).toInt(), applied);
        QCOMPARE(r.data.value(QStringLiteral("patches_failed")).toInt(), 0);
        QCOMPARE(strings(r.data.value(QStringLiteral("files_changed"))), changed);
    }
}

// A patch that does not fit stops the call before any write, but a write that fails comes too late
// for that. This pins what happens then: the file already written stays written, the one that
// failed keeps its old bytes, and the answer names each.
void TestFsEditTools::applyPatchWriteFailureKeepsEarlierFiles()
{
    writeFile(ws("small.txt"), "s\n");
    // Written before the limit applies. Under it small.txt needs 2 bytes and passes, while the new
    // big.txt of 65537 bytes exceeds the 4096 allowed.
    const QByteArray big(64 * 1024, 'b');
    writeFile(ws("big.txt"), big);
    ToolResult r;
    callUnderFileSizeLimit(QStringLiteral("fs.apply_patch"),
                           {{QStringLiteral("patches"),
                             QJsonArray{patch("small.txt", "s", "S"),
                                        patch("big.txt", QString(64 * 1024, 'b'), QString(64 * 1024 + 1, 'c'))}}},
                           &r);
    QCOMPARE(r.status, 500);
    QCOMPARE(readAll(ws("small.txt")), QByteArray("S\n"));
    // Had the file been opened for overwriting in place, it would now hold at most 4096 bytes of
    // new text. It has to be complete and old.
    QCOMPARE(readAll(ws("big.txt")), big);
    // An error answer carries the data of a partial success too, so the caller can tell which
    // files need no second try.
    QCOMPARE(strings(r.data.value(QStringLiteral("files_changed"))), QStringList{QStringLiteral("small.txt")});
    const QJsonArray failed = r.data.value(QStringLiteral("files_failed")).toArray();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("big.txt"));
    QCOMPARE(r.data.value(QStringLiteral("patches_applied")).toInt(), 1);
    QCOMPARE(r.data.value(QStringLiteral("patches_failed")).toInt(), 1);
}

// `seam` selects how the first file is made unwritable. The two ways give different codes, so a
// caller can tell a file that changed under the call from one it may not write.
void TestFsEditTools::applyPatchFailedFilesNamedOthersWritten_data()
{
    QTest::addColumn<QString>("seam");
    QTest::addColumn<QString>("code");
    QTest::newRow("first file edited by another process after it was read") << "edited" << "changed_since";
    QTest::newRow("first file read-only") << "read-only" << "permission_denied";
}

// Three files in one call; the first cannot be written by the time of the
// write. It keeps what it holds and is named; the later files are written.
void TestFsEditTools::applyPatchFailedFilesNamedOthersWritten()
{
    QFETCH(QString, seam);
    QFETCH(QString, code);
    for (const char *name : {"p1.txt", "p2.txt", "p3.txt"})
        writeFile(ws(name), "value=old\n");
    const QString first = ws("p1.txt");
    // The hook gets the path of a file about to be written back, after it was read. Writing to the
    // file at that moment makes the edit fall exactly between the tool's read and its write, with
    // no second process or timing involved. Other paths are left alone, so that only p1.txt fails.
    IFileBackend::setWriteBackGapForTests([&](const QString &path) {
        if (path != first)
            return;
        if (seam == QLatin1String("edited"))
            writeFile(first, "value=theirs\n");
    });
    if (seam == QLatin1String("read-only"))
        QVERIFY(QFile::setPermissions(first, QFile::ReadOwner));
    // The hook is static and refers to local variables of this test by reference, so it must be
    // gone before they are. The guard also runs when a check returns early, and makes the file
    // writable again.
    const auto restore = qScopeGuard([&] {
        IFileBackend::setWriteBackGapForTests({});
        QFile::setPermissions(first, QFile::ReadOwner | QFile::WriteOwner);
    });
    const ToolResult r = call(QStringLiteral("fs.apply_patch"),
                              {{QStringLiteral("patches"), QJsonArray{patch("p1.txt", "old", "new"),
                                                                      patch("p2.txt", "old", "new"),
                                                                      patch("p3.txt", "old", "new")}}});
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, code);
    // In the "edited" row the other writer's text survives; in the "read-only" row the file was
    // never changed. In neither may the patch's text appear.
    QCOMPARE(readAll(first), seam == QLatin1String("edited") ? QByteArray("value=theirs\n") : QByteArray("value=old\n"));
    QCOMPARE(readAll(ws("p2.txt")), QByteArray("value=new\n"));
    QCOMPARE(readAll(ws("p3.txt")), QByteArray("value=new\n"));
    // The parentheses around the list are needed: the preprocessor would take the comma inside the
    // braces for one between macro arguments.
    QCOMPARE(strings(r.data.value(QStringLiteral("files_changed"))),
             (QStringList{QStringLiteral("p2.txt"), QStringLiteral("p3.txt")}));
    const QJsonArray failed = r.data.value(QStringLiteral("files_failed")).toArray();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("p1.txt"));
    // Two patches applied and one failed, although the call as a whole is an error.
    QCOMPARE(r.data.value(QStringLiteral("patches_applied")).toInt(), 2);
    QCOMPARE(r.data.value(QStringLiteral("patches_failed")).toInt(), 1);
}

// Two patches of one file are one write: one event, and one state to return to. Undo therefore
// takes back both at once and never stops between them.
void TestFsEditTools::applyPatchEventsAndCheckpoint()
{
    const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeFile(ws("p.txt"), "keep\nold\n");
    const qint64 seq = app()->eventBus()->latestSeq();
    // The patches come in the reverse order of the lines they touch. The id beside them is turned
    // into the call's scope by call(), and the checkpoint is found under it below.
    const ToolResult r = call(QStringLiteral("fs.apply_patch"),
                              {{QStringLiteral("patches"), QJsonArray{patch("p.txt", "old", "new"), patch("p.txt", "keep", "kept")}},
                               {QStringLiteral("_conversation_id"), conversation}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws("p.txt")), QByteArray("kept\nnew\n"));
    const QList<BusEvent> written = eventsOfType(QStringLiteral("workspace.file_written"), seq);
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.first().payload.value(QStringLiteral("atomic")).toBool(), true);
    QCOMPARE(written.first().payload.value(QStringLiteral("created")).toBool(), false);
    // "kept\nnew\n" has 5 + 4 bytes.
    QCOMPARE(written.first().payload.value(QStringLiteral("bytes_written")).toInteger(), 9);
    QString error;
    QCOMPARE(AgentCheckpointStore::instance()->restoreLatest(conversation, app()->workspaceService(), &error),
             QStringList{QStringLiteral("p.txt")});
    QCOMPARE(readAll(ws("p.txt")), QByteArray("keep\nold\n"));
}

// One call names x.txt then y.txt, the other y.txt then x.txt. If each held its first file while
// waiting for its second, neither could go on; if they did not wait at all, one could write back a
// text read before the other's edit.
void TestFsEditTools::applyPatchOppositeOrdersNeitherDeadlockNorLose()
{
    // Each call edits both files, naming them in opposite orders; each edit
    // must survive the other call's write of the same file.
    constexpr int kRounds = 40;
    // How the two calls overlap is up to the scheduler, so the race is run many times. Both files
    // are reset in each round, or the patches would find nothing to change after the first.
    for (int round = 0; round < kRounds; ++round) {
        writeFile(ws("x.txt"), "left=0\nright=0\n");
        writeFile(ws("y.txt"), "left=0\nright=0\n");
        const QJsonObject leftArgs{{QStringLiteral("patches"),
                                    QJsonArray{patch("x.txt", "left=0", "left=1"), patch("y.txt", "left=0", "left=1")}}};
        const QJsonObject rightArgs{{QStringLiteral("patches"),
                                     QJsonArray{patch("y.txt", "right=0", "right=1"), patch("x.txt", "right=0", "right=1")}}};
        // The arguments are captured by value, so the pool threads do not depend on the variables
        // of the loop.
        QFuture<ToolResult> left = QtConcurrent::run([leftArgs] { return call(QStringLiteral("fs.apply_patch"), leftArgs); });
        QFuture<ToolResult> right = QtConcurrent::run([rightArgs] { return call(QStringLiteral("fs.apply_patch"), rightArgs); });
        // Waits with a time limit while the event loop goes on running. A deadlock thus ends in a
        // failed check here, where asking for result() straight away would hang the test.
        QTRY_VERIFY(left.isFinished() && right.isFinished());
        QVERIFY2(left.result().ok, qPrintable(left.result().errorMessage));
        QVERIFY2(right.result().ok, qPrintable(right.result().errorMessage));
        // A lost edit would leave one of the two values at 0 even though both calls reported
        // success.
        QCOMPARE(readAll(ws("x.txt")), QByteArray("left=1\nright=1\n"));
        QCOMPARE(readAll(ws("y.txt")), QByteArray("left=1\nright=1\n"));
    }
}

// Lines are numbered from 1 and `end` is inclusive. The total is expected only where the read
// reached the end of the file, since the tool does not read on just to count. `truncated` means
// that max_lines cut the range short, not that the file goes on.
void TestFsEditTools::readRangeLines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("hitEof");
    QTest::addColumn<bool>("truncated");
    QTest::addColumn<int>("lineCount"); // -1: not reported

    const QByteArray ten = numberedLines(10);
    QTest::newRow("no range reads from the top") << QByteArray("a\nb\nc\n") << QJsonObject() << QStringList{"a", "b", "c"}
                                                 << 3 << true << false << 3;
    QTest::newRow("middle of the file") << ten << QJsonObject{{"start", 3}, {"end", 5}}
                                        << QStringList{"line 3", "line 4", "line 5"} << 5 << false << false << -1;
    // Both spellings are given with different values: 9 to 10 from start_line and end_line must
    // win over 1 to 9.
    QTest::newRow("start_line and end_line win") << ten << QJsonObject{{"start", 1}, {"start_line", 9}, {"end", 9}, {"end_line", 10}}
                                                 << QStringList{"line 9", "line 10"} << 10 << true << false << 10;
    QTest::newRow("first line only") << ten << QJsonObject{{"start", 1}, {"end", 1}} << QStringList{"line 1"} << 1 << false
                                     << false << -1;
    QTest::newRow("last line only") << ten << QJsonObject{{"start", 10}, {"end", 10}} << QStringList{"line 10"} << 10 << true
                                    << false << 10;
    // Not an error: the answer has no lines, and `end` repeats the start. The search ran through
    // the whole file, so the total of 10 is known.
    QTest::newRow("past the last line") << ten << QJsonObject{{"start", 20}} << QStringList() << 20 << true << false << 10;
    // No lines and a total of 0, with `end` at the default start of 1.
    QTest::newRow("empty file") << QByteArray() << QJsonObject() << QStringList() << 1 << true << false << 0;
    // No `end` was asked for, so the limit of 3 is what stopped the read, and this counts as
    // truncated.
    QTest::newRow("full page of a longer file") << ten << QJsonObject{{"max_lines", 3}}
                                                << QStringList{"line 1", "line 2", "line 3"} << 3 << false << true << -1;
    QTest::newRow("shorter range of a longer file") << ten << QJsonObject{{"end", 2}, {"max_lines", 3}}
                                                    << QStringList{"line 1", "line 2"} << 2 << false << false << -1;
    QTest::newRow("end beyond max_lines is capped") << ten << QJsonObject{{"start", 2}, {"end", 9}, {"max_lines", 2}}
                                                    << QStringList{"line 2", "line 3"} << 3 << false << true << -1;
    QTest::newRow("last line without a line feed") << QByteArray("a\nb") << QJsonObject() << QStringList{"a", "b"} << 2 << true
                                                   << false << 2;
    // "b" has no line feed after it but is still a line that was not read, so the end of the file
    // must not be reported.
    QTest::newRow("unterminated last line after the range") << QByteArray("a\nb") << QJsonObject{{"end", 1}}
                                                            << QStringList{"a"} << 1 << false << false << -1;
    QTest::newRow("CRLF lines lose their CR") << QByteArray("a\r\nb\r\n") << QJsonObject() << QStringList{"a", "b"} << 2
                                              << true << false << 2;
    // Only LF ends a line. A CR is dropped when it stands right before the LF and kept anywhere
    // else.
    QTest::newRow("lone CR stays inside a line") << QByteArray("a\rb\n") << QJsonObject() << QStringList{"a\rb"} << 1 << true
                                                 << false << 1;
    QTest::newRow("leading empty lines") << QByteArray("\n\nx\n") << QJsonObject{{"end", 2}} << QStringList{"", ""} << 2
                                         << false << false << -1;
    QTest::newRow("UTF-8 mark dropped") << QByteArray("\xEF\xBB\xBFhead\n") << QJsonObject() << QStringList{"head"} << 1
                                        << true << false << 1;
    // Not UTF-8: read as windows-1252, the guess the answer's encoding names.
    QTest::newRow("not UTF-8 read as windows-1252") << QByteArray("caf\xE9\n") << QJsonObject()
                                                    << QStringList{QStringLiteral("caf\u00E9")} << 1 << true << false
                                                    << 1;
}

void TestFsEditTools::readRangeLines()
{
    QFETCH(QByteArray, content);
    QFETCH(QJsonObject, args);
    QFETCH(QStringList, lines);
    QFETCH(int, end);
    QFETCH(bool, hitEof);
    QFETCH(bool, truncated);
    QFETCH(int, lineCount);
    writeFile(ws("r.txt"), content);
    // Added here because the rows hold only the range.
    args.insert(QStringLiteral("path"), QStringLiteral("r.txt"));
    const ToolResult r = call(QStringLiteral("fs.read_range"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(strings(r.data.value(QStringLiteral("lines"))), lines);
    // The text form joins the same lines with LF and adds none at the end, whatever breaks the
    // file uses.
    QCOMPARE(r.data.value(QStringLiteral("content")).toString(), lines.join(QLatin1Char('\n')));
    QCOMPARE(r.data.value(QStringLiteral("end")).toInt(), end);
    QCOMPARE(r.data.value(QStringLiteral("hit_eof")).toBool(), hitEof);
    QCOMPARE(r.data.value(QStringLiteral("truncated")).toBool(), truncated);
    // The key has to be absent when the total is unknown; a 0 or -1 in its place would be taken
    // for a real count.
    QCOMPARE(r.data.contains(QStringLiteral("file_line_count")), lineCount >= 0);
    if (lineCount >= 0)
        QCOMPARE(r.data.value(QStringLiteral("file_line_count")).toInt(), lineCount);
    QCOMPARE(r.data.value(QStringLiteral("range_applied")).toBool(), true);
}

// Byte offsets start at 0 and `end` is exclusive, unlike the line ranges: 2 to 5 of "0123456789"
// gives "234".
void TestFsEditTools::readRangeBytes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("hitEof");

    const QByteArray digits("0123456789");
    QTest::newRow("middle slice") << digits << QJsonObject{{"start", 2}, {"end", 5}} << "234" << "utf-8" << 5 << false;
    QTest::newRow("to the end") << digits << QJsonObject{{"start", 7}} << "789" << "utf-8" << 10 << true;
    // Of the eight bytes from 1 up to 9 only two are allowed. `end` becomes 1 + 2 = 3, the offset
    // at which a following read would go on.
    QTest::newRow("capped by max_bytes") << digits << QJsonObject{{"start", 1}, {"end", 9}, {"max_bytes", 2}} << "12"
                                         << "utf-8" << 3 << false;
    // As with lines, a start beyond the file gives an empty answer with `end` at the start, not an
    // error.
    QTest::newRow("start past the end") << digits << QJsonObject{{"start", 50}} << "" << "utf-8" << 50 << true;
    // The bytes 61 00 62 cannot be shown as text, so they come encoded. `end` still counts the 3
    // bytes of the file, not the 4 characters of the answer.
    QTest::newRow("NUL gives Base64") << QByteArray("a\0b", 3) << QJsonObject() << "YQBi" << "base64" << 3 << true;
}

void TestFsEditTools::readRangeBytes()
{
    QFETCH(QByteArray, content);
    QFETCH(QJsonObject, args);
    QFETCH(QString, expected);
    QFETCH(QString, encoding);
    QFETCH(int, end);
    QFETCH(bool, hitEof);
    writeFile(ws("b.bin"), content);
    args.insert(QStringLiteral("path"), QStringLiteral("b.bin"));
    // The unit has to be asked for: without it the tool counts lines, as readRangeLines() shows.
    args.insert(QStringLiteral("unit"), QStringLiteral("byte"));
    const ToolResult r = call(QStringLiteral("fs.read_range"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("content")).toString(), expected);
    QCOMPARE(r.data.value(QStringLiteral("encoding")).toString(), encoding);
    QCOMPARE(r.data.value(QStringLiteral("end")).toInt(), end);
    QCOMPARE(r.data.value(QStringLiteral("hit_eof")).toBool(), hitEof);
}

void TestFsEditTools::readRangeFailures_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    // Zero is refused for lines, which start at 1, while it is the ordinary first offset of a byte
    // range.
    QTest::newRow("line start zero") << QByteArray("a\n") << QJsonObject{{"start", 0}} << 400 << "invalid_range";
    QTest::newRow("end before start") << QByteArray("a\n") << QJsonObject{{"start", 5}, {"end", 4}} << 400 << "invalid_range";
    QTest::newRow("byte end before start") << QByteArray("a\n") << QJsonObject{{"unit", "byte"}, {"start", 5}, {"end", 4}}
                                           << 400 << "invalid_range";
    QTest::newRow("lines of a binary file") << QByteArray("a\0b\n", 4) << QJsonObject() << 400 << "is_binary";
    // A big-endian UTF-16 mark, then 00 61. There is a NUL in it as well, but the answer is the
    // encoding error and not is_binary, which tells the caller that this is text.
    QTest::newRow("lines of UTF-16") << QByteArray("\xFE\xFF\0a", 4) << QJsonObject() << 400 << "encoding_error";
    // This row and the next bring their own path, which readRangeFailures() leaves in place.
    QTest::newRow("missing file") << QByteArray() << QJsonObject{{"path", "none.txt"}} << 404 << "not_found";
    QTest::newRow("directory") << QByteArray() << QJsonObject{{"path", "dir"}} << 400 << "not_file";
}

void TestFsEditTools::readRangeFailures()
{
    QFETCH(QByteArray, content);
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QString, code);
    writeFile(ws("f.txt"), content);
    // The target of the "directory" row.
    QVERIFY(QDir().mkpath(ws("dir")));
    if (!args.contains(QStringLiteral("path")))
        args.insert(QStringLiteral("path"), QStringLiteral("f.txt"));
    const ToolResult r = call(QStringLiteral("fs.read_range"), args);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
}

// Compares long reads with a list built beside the file, and then checks lines longer than the 2
// MiB cap: after the range, inside it, and before it.
void TestFsEditTools::readRangeAcrossChunks()
{
    // Lines of varied length so that many of them straddle a chunk boundary.
    QByteArray content;
    QStringList expected;
    for (int i = 1; i <= 30000; ++i) {
        const QByteArray line = "row " + QByteArray::number(i) + ' ' + QByteArray(i % 97, char('a' + i % 26));
        content += line + (i % 3 == 0 ? "\r\n" : "\n");
        expected.append(QString::fromLatin1(line));
    }
    writeFile(ws("long.txt"), content);
    // The last start leaves only 11 lines, 29990 to 30000. mid() is cut off at the end of the list
    // in the same way, so one comparison serves all four starts.
    for (const int start : {1, 1500, 12345, 29990}) {
        const ToolResult r = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("long.txt")},
                                                                    {QStringLiteral("start"), start},
                                                                    {QStringLiteral("max_lines"), 5000}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QCOMPARE(strings(r.data.value(QStringLiteral("lines"))), expected.mid(start - 1, 5000));
    }
    // The reader stops at the first line after the range: an over-long line
    // further on is never reached.
    writeFile(ws("stops.txt"), numberedLines(5) + QByteArray(3 * 1024 * 1024, 'z') + '\n');
    const ToolResult head = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("stops.txt")},
                                                                   {QStringLiteral("end"), 5}});
    QVERIFY2(head.ok, qPrintable(head.errorMessage));
    QCOMPARE(head.data.value(QStringLiteral("hit_eof")).toBool(), false);
    // A line over 2 MiB inside the range comes back cut at the cap, and says so;
    // the lines after it are read as any others.
    writeFile(ws("stops.txt"), numberedLines(5) + QByteArray(3 * 1024 * 1024, 'z') + "\nlast\n");
    const ToolResult over = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("stops.txt")},
                                                                   {QStringLiteral("start"), 6},
                                                                   {QStringLiteral("end"), 7}});
    QVERIFY2(over.ok, qPrintable(over.errorMessage));
    const QStringList cut = strings(over.data.value(QStringLiteral("lines")));
    // The long line remains one line: its rest must not come back as further lines.
    QCOMPARE(cut.size(), 2);
    // 2097152 characters are 2 * 1024 * 1024, the part that is kept. The notice follows on the
    // same line, so a reader cannot take the cut text for the whole.
    QCOMPARE(cut.at(0), QString(2097152, QLatin1Char('z')) + QStringLiteral(" ... [line cut: it is longer than 2 MiB]"));
    QCOMPARE(cut.at(1), QStringLiteral("last"));
    // Past it, by its number.
    const ToolResult after = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("stops.txt")},
                                                                    {QStringLiteral("start"), 7}});
    QVERIFY2(after.ok, qPrintable(after.errorMessage));
    QCOMPARE(strings(after.data.value(QStringLiteral("lines"))), QStringList{QStringLiteral("last")});
    // Five short lines, the long one and "last": the long line counts once, although it was
    // skipped over here.
    QCOMPARE(after.data.value(QStringLiteral("file_line_count")).toInt(), 7);

    const ToolResult tail = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("long.txt")},
                                                                   {QStringLiteral("start"), 29990}});
    // The lines from 29990 on fit without max_lines, so the read gets to the end and can give the
    // total.
    QCOMPARE(tail.data.value(QStringLiteral("file_line_count")).toInt(), 30000);
    QCOMPARE(tail.data.value(QStringLiteral("hit_eof")).toBool(), true);
}

// A negative start counts from the end, with -1 as the last line. The scan runs backwards and sees
// only as much of the file as it needs, so a total is expected only when it met the beginning.
void TestFsEditTools::readRangeFromEnd_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("hitEof");
    QTest::addColumn<int>("lineCount"); // -1: not reported

    // Long lines, so that the backward scan crosses several blocks.
    QByteArray big;
    QStringList bigLines;
    // Filler of up to 130 characters and a CRLF on each fifth line, so that block boundaries fall
    // at many different places within lines and breaks.
    for (int i = 1; i <= 40000; ++i) {
        const QByteArray line = "row " + QByteArray::number(i) + ' ' + QByteArray(i % 131, char('a' + i % 26));
        big += line + (i % 5 == 0 ? "\r\n" : "\n");
        bigLines << QString::fromLatin1(line);
    }
    // The line feed after "d" ends that line and opens no empty one after it, so -3 is "b".
    QTest::newRow("last three, final line feed") << QByteArray("a\nb\nc\nd\n") << QJsonObject{{"start", -3}}
                                                 << QStringList{"b", "c", "d"} << -3 << true << -1;
    QTest::newRow("last two, no final line feed") << QByteArray("a\nb\r\nc") << QJsonObject{{"start_line", -2}}
                                                  << QStringList{"b", "c"} << -2 << true << -1;
    // Ten lines are asked for and two exist. The start comes back as -2, the line really reached,
    // and the total is known because the scan met the beginning. The mark there must not show up
    // in "a".
    QTest::newRow("more than the file holds") << QByteArray("\xEF\xBB\xBF" "a\nb\n") << QJsonObject{{"start", -10}}
                                             << QStringList{"a", "b"} << -2 << true << 2;
    QTest::newRow("middle of the tail") << QByteArray("1\n2\n3\n4\n5\n") << QJsonObject{{"start", -4}, {"end", -3}}
                                        << QStringList{"2", "3"} << -4 << false << -1;
    // Here the second line feed ends a line of its own that is empty, so the last line is "" and
    // not "x".
    QTest::newRow("empty last line kept") << QByteArray("x\n\n") << QJsonObject{{"start", -1}}
                                          << QStringList{""} << -1 << true << -1;
    // There is no last line to count from, so the start is reported as 0.
    QTest::newRow("empty file") << QByteArray() << QJsonObject{{"start", -5}} << QStringList{} << 0 << true << 0;
    // The limit keeps the lines nearest the start, not the last ones: "1" and "2", which makes
    // `end` -3.
    QTest::newRow("capped by max_lines") << QByteArray("1\n2\n3\n4\n") << QJsonObject{{"start", -4}, {"max_lines", 2}}
                                         << QStringList{"1", "2"} << -4 << false << -1;
    // Line -30000 of 40000 is number 10001, index 10000 in the list. With 5000 lines the range
    // ends at -25001, far from the end.
    QTest::newRow("across blocks") << big << QJsonObject{{"start", -30000}, {"max_lines", 5000}}
                                   << bigLines.mid(10000, 5000) << -30000 << false << -1;
    QTest::newRow("last lines of many") << big << QJsonObject{{"start", -100}} << bigLines.mid(39900) << -100 << true
                                        << -1;
}

void TestFsEditTools::readRangeFromEnd()
{
    QFETCH(QByteArray, content);
    QFETCH(QJsonObject, args);
    QFETCH(QStringList, lines);
    QFETCH(int, start);
    QFETCH(bool, hitEof);
    QFETCH(int, lineCount);
    writeFile(ws("tail.txt"), content);
    args.insert(QStringLiteral("path"), QStringLiteral("tail.txt"));
    const ToolResult r = call(QStringLiteral("fs.read_range"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(strings(r.data.value(QStringLiteral("lines"))), lines);
    QCOMPARE(r.data.value(QStringLiteral("start")).toInt(), start);
    // The last line's number follows from the first: three lines from -3 end at -3 + 3 - 1 = -1.
    // With no lines there is nothing to add, and `end` equals the start.
    QCOMPARE(r.data.value(QStringLiteral("end")).toInt(), lines.isEmpty() ? start : start + int(lines.size()) - 1);
    QCOMPARE(r.data.value(QStringLiteral("hit_eof")).toBool(), hitEof);
    QCOMPARE(r.data.contains(QStringLiteral("file_line_count")), lineCount >= 0);
    if (lineCount >= 0)
        QCOMPARE(r.data.value(QStringLiteral("file_line_count")).toInt(), lineCount);
    // A positive end after a negative start is not a range.
    const ToolResult mixed = call(QStringLiteral("fs.read_range"),
                                  {{QStringLiteral("path"), QStringLiteral("tail.txt")},
                                   {QStringLiteral("start"), -2},
                                   {QStringLiteral("end"), 3}});
    // Asked of each row's file, the empty one included: the answer depends on the arguments, not
    // on what the file holds.
    QCOMPARE(mixed.errorCode, QStringLiteral("invalid_range"));
}

// Two large files: one of zeros with text only at its very end, and one of 200000 short lines read
// close to the last.
void TestFsEditTools::readRangeNearEndOfLargeFile()
{
    // A sparse file: the byte read seeks, and the line read streams the zeros
    // only as far as the binary check of the first chunk.
    QFile sparse(ws("sparse.bin"));
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    // 256 MiB without writing them; the text then goes behind that, so the file is 268435465 bytes
    // long.
    QVERIFY(sparse.resize(qint64(256) * 1024 * 1024));
    QVERIFY(sparse.seek(sparse.size()));
    sparse.write("tail end\n");
    sparse.close();
    const qint64 size = QFileInfo(ws("sparse.bin")).size();
    // "tail end\n" is 9 bytes, hence the start at size - 9. JSON numbers are doubles, which hold
    // an offset of this size exactly.
    ToolResult r = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("sparse.bin")},
                                                          {QStringLiteral("unit"), QStringLiteral("byte")},
                                                          {QStringLiteral("start"), double(size - 9)}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("content")).toString(), QStringLiteral("tail end\n"));
    QCOMPARE(r.data.value(QStringLiteral("hit_eof")).toBool(), true);
    // Without a unit the same file is read by lines, and its leading zeros make it binary,
    // whatever text stands at the end.
    r = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("sparse.bin")}});
    QCOMPARE(r.errorCode, QStringLiteral("is_binary"));

    const QByteArray many = numberedLines(200000);
    writeFile(ws("many.txt"), many);
    // The range goes five lines beyond the file. It is cut to the two lines that exist, and since
    // the end was reached the total is given.
    r = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("many.txt")},
                                               {QStringLiteral("start_line"), 199999},
                                               {QStringLiteral("end_line"), 200005}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(strings(r.data.value(QStringLiteral("lines"))), (QStringList{"line 199999", "line 200000"}));
    QCOMPARE(r.data.value(QStringLiteral("file_line_count")).toInt(), 200000);
}

// Reads with a tool that has the pending-write store, so the staged text hides the file on disk,
// and then through the registry, where it does not.
void TestFsEditTools::readRangeStaged()
{
    FsReadRangeTool tool(app()->workspaceService(), app()->pendingWrites());
    writeFile(ws("st.txt"), "disk\n");
    // Holds a CRLF and a lone CR, so that splitting the staged text by other rules than a file's
    // would show in the lines.
    app()->pendingWrites()->stage({ws("st.txt"), QStringLiteral("st.txt"), QStringLiteral("disk\n"),
                                   QStringLiteral("a\r\nb\rc\n"), false, QString(), {}});
    ToolResult r = tool.execute({{QStringLiteral("path"), QStringLiteral("st.txt")}}, ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The lines a file on disk with this text would have.
    QCOMPARE(strings(r.data.value(QStringLiteral("lines"))), (QStringList{"a", "b\rc"}));
    QCOMPARE(r.data.value(QStringLiteral("file_line_count")).toInt(), 2);
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), true);
    // Offsets count the staged text with its CR: 'a', CR and LF take 0 to 2, so 3 is the 'b'.
    r = tool.execute({{QStringLiteral("path"), QStringLiteral("st.txt")},
                      {QStringLiteral("unit"), QStringLiteral("byte")},
                      {QStringLiteral("start"), 3}},
                     ToolExecutionContext());
    QCOMPARE(r.data.value(QStringLiteral("content")).toString(), QStringLiteral("b\rc\n"));
    QCOMPARE(r.data.value(QStringLiteral("hit_eof")).toBool(), true);

    // A proposed new file with empty text and nothing on disk. It has to be readable rather than
    // not found, and gives one empty line with a total of 1, where an empty file on disk gives no
    // lines and 0.
    app()->pendingWrites()->stage(
        {ws("ghost.txt"), QStringLiteral("ghost.txt"), QString(), QString(), true, QString(), {}});
    r = tool.execute({{QStringLiteral("path"), QStringLiteral("ghost.txt")}}, ToolExecutionContext());
    QCOMPARE(strings(r.data.value(QStringLiteral("lines"))), QStringList{QString()});
    QCOMPARE(r.data.value(QStringLiteral("file_line_count")).toInt(), 1);

    // The registry's instance reads the disk.
    r = call(QStringLiteral("fs.read_range"), {{QStringLiteral("path"), QStringLiteral("st.txt")}});
    QCOMPARE(strings(r.data.value(QStringLiteral("lines"))), QStringList{QStringLiteral("disk")});
    // The key is left out for text from the disk, not set to false.
    QVERIFY(!r.data.contains(QStringLiteral("staged")));
}

// Each tool gets a token that is already cancelled, so the check comes before any work. All
// arguments are valid and both edits would match, so only the cancellation can keep the file as it
// is.
void TestFsEditTools::cancelledCallsTouchNothing()
{
    writeFile(ws("c.txt"), "keep\n");
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    // Has to happen before the calls: execute() runs on this thread, so nothing could cancel it
    // halfway.
    ctx.cancelToken->requestCancel();
    WorkspaceService *workspace = app()->workspaceService();
    // No pending-write store is passed here or to the next tool; this test needs the file on disk
    // only.
    FsReadRangeTool range(workspace, nullptr);
    FsReplaceTextTool replace(workspace, app()->eventBus(), nullptr);
    FsApplyPatchTool patches(workspace, app()->eventBus());
    // The three calls share one context and run in the order written, before the first check, so
    // the file is read back after both attempts to edit it.
    const ToolResult results[] = {
        range.execute({{QStringLiteral("path"), QStringLiteral("c.txt")}}, ctx),
        replace.execute({{QStringLiteral("path"), QStringLiteral("c.txt")},
                         {QStringLiteral("old_text"), QStringLiteral("keep")},
                         {QStringLiteral("new_text"), QStringLiteral("gone")}},
                        ctx),
        patches.execute({{QStringLiteral("patches"), QJsonArray{patch("c.txt", "keep", "gone")}}}, ctx),
    };
    for (const ToolResult &r : results) {
        QCOMPARE(r.status, 499);
        QCOMPARE(r.errorCode, QStringLiteral("cancelled"));
    }
    QCOMPARE(readAll(ws("c.txt")), QByteArray("keep\n"));
}

// The tests reach their services through VorlexApp::instance(), so they need an application object
// of that type. The class with Q_OBJECT is defined in this source file, which is why moc's output
// for it is included at the end, after the class.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestFsEditTools)
#include "tst_fsedittools.moc"
