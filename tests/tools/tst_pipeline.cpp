/*
 * Exercises ToolRegistry, mainly through invoke(), and checks the result, its metadata, the events
 * on the bus and the counters. Before a test function or data row runs, init() builds a fresh bus,
 * permission engine and opened temporary workspace; the test then makes a registry over them and
 * registers small fake tools whose bodies it supplies. The events tell how far a call got: one
 * refused by validation or permission reports a failure without a start, while one stopped by a
 * hook or its own tool has both. Cases that talk to the stub HTTP server run the call on a worker
 * thread while the main thread keeps its event loop turning. The registry is handed raw pointers
 * to the other objects, so cleanup() takes them down from the registry back to the bus.
 */
#include "core/workspace/runtimeoutput.h"
#include "core/events/eventbus.h"
#include "core/hooks/hooksservice.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QThread>
#include <QtConcurrent>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <functional>
#include <stdexcept>

namespace {

using Body = std::function<ToolResult(const QJsonObject &, const ToolExecutionContext &)>;

// A tool made of a definition and a callable, so a test can state in one expression what the
// registry sees and what happens when the call reaches the tool. The registry takes ownership
// through the unique_ptr passed to registerTool(), so what a body captures by reference must live
// until the registry has dropped the tool or made its last call to it.
class FakeTool final : public ITool {
public:
    FakeTool(ToolDefinition def, Body body)
        : m_def(std::move(def))
        , m_body(std::move(body))
    {
    }
    ToolDefinition definition() const override { return m_def; }
    // Runs the body on whichever thread called invoke(). Exceptions from the body are let through
    // on purpose: throwingTools() relies on the registry to turn them into results.
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override { return m_body(args, ctx); }
    // A tool that needs the terminal permission stands for a shell: it runs its "command".
    std::optional<ToolShellCall> shellCall(const QJsonObject &args) const override
    {
        // The permission list decides, not the tool's name, so "Terminal" and "Builder" both count
        // as shells while "Writer" does not.
        if (!m_def.requiredPermissions.contains(QStringLiteral("terminal.execute")))
            return std::nullopt;
        // A missing "command" or "cwd" becomes an empty string, as toString() gives for an
        // undefined value.
        return ToolShellCall{args.value(QStringLiteral("command")).toString(), args.value(QStringLiteral("cwd")).toString(),
                             {}};
    }

private:
    ToolDefinition m_def;
    Body m_body;
};

// Builds the definition shared by the fake tools. The schema knows "path", "command" and "size"
// and requires none of them, so calls with empty arguments pass validation; a test that wants a
// stricter tool adds "required" itself, as changesReachCallsAlreadyMade() does.
ToolDefinition def(const QString &name, const QStringList &permissions = {})
{
    ToolDefinition d;
    d.name = name;
    d.requiredPermissions = permissions;
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("path"))},
         {QStringLiteral("command"), ToolJsonSchema::stringProp(QStringLiteral("command"))},
         {QStringLiteral("size"), ToolJsonSchema::integerProp(QStringLiteral("size"))}});
    return d;
}

// Hands the call's own view back as data, so a test can read from the result what the tool really
// received after the registry's clean-up: the arguments, the deadline, the approval flag and the
// workspace root. The data differs from call to call, which also proves that the local tool ran
// and not a remote host.
ToolResult echoArgs(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    QJsonObject data{{QStringLiteral("args"), args},
                     {QStringLiteral("deadline"), double(ctx.deadlineMs)},
                     {QStringLiteral("approved"), ctx.userApproved},
                     {QStringLiteral("root"), ctx.workspaceRoot}};
    return ToolResult::success(data);
}

// Waits cooperatively until the call is cancelled or past its deadline.
ToolResult waitForAbort(const ToolExecutionContext &ctx, std::atomic<bool> *started, bool succeed)
{
    // Set before the wait begins, so that a test which sees the flag knows the call is inside the
    // tool and can be cancelled. Callers that don't need this pass null.
    if (started)
        started->store(true);
    // A call without a deadline of its own still gives up with the test.
    const QDeadlineTimer testDeadline(30000);
    // Polls every 2 ms, so the tool ends soon after a cancel or a 30 ms deadline without spinning.
    // The reason for leaving the loop is not reported: the same failure comes back for a cancel
    // and for a timeout, and the registry has to tell them apart.
    while (!ctx.isCancelled() && !ctx.isTimedOut() && !testDeadline.hasExpired())
        QThread::msleep(2);
    if (succeed)
        return ToolResult::success({{QStringLiteral("finished"), true}});
    // A code no other part of these tests uses, so a result carrying it shows that the tool's own
    // failure was kept and not replaced.
    return ToolResult::fail(500, QStringLiteral("tool_gave_up"), QStringLiteral("gave up"));
}

// Lists the types of the "tool." events in publishing order. Filtering keeps other events on the
// shared bus, which the workspace and the permission engine also hold, out of the exact
// comparisons.
QStringList typesOf(const EventBus &bus)
{
    QStringList out;
    for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
        if (e.type.startsWith(QLatin1String("tool.")))
            out << e.type;
    }
    return out;
}

// Unlike typesOf() this does not filter, so it gives the newest event of whatever kind. On an
// empty bus it returns a default event, and the comparison that follows fails instead of reading
// past the list.
BusEvent lastEvent(const EventBus &bus)
{
    const QList<BusEvent> all = bus.eventsAfter(0, EventBus::kHistoryLimit);
    return all.isEmpty() ? BusEvent() : all.last();
}

// Gives the hooks file for one event and one command, for example
// {"hooks":{"afterToolCall":[{"command":"..."}]}}. The entries are a list even though there is
// just one.
QByteArray hooksJson(const QString &event, const QString &command)
{
    const QJsonArray entries{QJsonObject{{QStringLiteral("command"), command}}};
    return QJsonDocument(QJsonObject{{QStringLiteral("hooks"), QJsonObject{{event, entries}}}}).toJson();
}

// Makes an object whose JSON is exactly targetBytes long, which the spill threshold test needs to
// land on either side of the limit by one byte.
QJsonObject bigData(int targetBytes, const QString &extra = QString())
{
    QJsonObject data{{QStringLiteral("text"), QString()}};
    if (!extra.isEmpty())
        data.insert(QStringLiteral("note"), extra);
    // Measured with the text still empty, so braces, keys and quotes are counted along with the
    // note. Without a note {"text":""} is 11 bytes, so a target of 32768 leaves 32757 letters.
    const int overhead = ToolRegistry::jsonByteSize(data);
    // A plain "x" takes one byte in UTF-8 and needs no JSON escape, so the number of characters
    // equals the number of bytes added. A character that needs escaping would break the count.
    data.insert(QStringLiteral("text"), QString(targetBytes - overhead, QLatin1Char('x')));
    return data;
}

} // namespace

// The fixture for the whole file. Qt Test calls the private slots one by one, with init() and
// cleanup() around each test function and around each row of a _data() table, so no registry, bus
// or workspace carries over from one row to the next.
class TestPipeline : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void unknownToolPublishesNothing();
    void successStampsMetadataAndEvents();
    void hiddenArgumentsSkipValidationAndReachTheTool();
    void invalidArgumentsFailValidation();
    void askPermissionFailsWithDetails();
    void approvalTravelsOnlyInTheOptions();
    void approvalCoversWhatWasAsked_data();
    void approvalCoversWhatWasAsked();
    void conversationGrantCoversOnlyItsConversation();
    void terminalCommands_data();
    void terminalCommands();
    void capabilities();
    void throwingTools_data();
    void throwingTools();
    void deadlines_data();
    void deadlines();
    void deadlineChoice();
    void cancellationWhileRunning_data();
    void cancellationWhileRunning();
    void cancelledBeforeStart();
    void cancelUnknownIdIsFalse();
    void beforeHookBlocksAfterStart();
    void afterHookContextReachesTheData();
    void hooksRunFromWorkerThreads();
    void spillAtTheThreshold();
    void spillIsPrivateUniqueAndScrubbed();
    void spillExemptions();
    void redactedEventKeys();
    void smallOutputScrub_data();
    void smallOutputScrub();
    void changesReachCallsAlreadyMade();
    void concurrentCallsEachCountedAndReported();
    void remoteAnswer();
    void remoteFailure();
    void remoteUnreachable_data();
    void remoteUnreachable();
    void remoteCancel();

private:
    // Replaces the registry the fixture holds and returns a plain pointer to the new one. The
    // pointer from an earlier call is dead after that, so a test that makes two registries must
    // finish with the first one before it makes the second.
    ToolRegistry *makeRegistry(bool withPermissions = true, bool withWorkspace = true);
    // A registry whose hooks run `command` on `event`, from the user's hooks.json.
    ToolRegistry *makeHookedRegistry(const QString &event, const QString &command);
    // Calls invoke() on a pool thread while this thread goes on handling events, and returns when
    // the call is done. It must be called from the main thread.
    ToolResult invokeOnWorker(ToolRegistry *registry, const QString &name, const QJsonObject &args,
                              const ToolInvokeOptions &options = {});

    // Members are declared in the order they are built. As C++ destroys them in reverse, the
    // objects that point to others go before the ones they point to even if cleanup() has not run.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<PermissionEngine> m_permissions;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<HooksService> m_hooks;
    std::unique_ptr<ToolRegistry> m_registry;
};

void TestPipeline::init()
{
    // Removes the hooks.json that makeHookedRegistry() may have written in an earlier test; left
    // there, it would be found by a later test that loads hooks.
    QDir(QDir::homePath() + QStringLiteral("/.vorlex")).removeRecursively();
    // These grants are reached through static functions and so outlive the fixture. A grant of
    // "npm run" from one terminalCommands() row would otherwise still hold in the rows after it.
    PrefRuntime::clearSmartCommandSessionGrants();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_bus = std::make_unique<EventBus>();
    m_permissions = std::make_unique<PermissionEngine>(m_bus.get());
    m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
    // The workspace must be open before a call is made: the root that echoArgs() reports, the "fs"
    // capability and the place for spilled output come from it.
    QVERIFY(m_workspace->open(m_dir->path()).ok);
}

void TestPipeline::cleanup()
{
    // The registry goes first because it was given raw pointers to the hooks, workspace,
    // permissions and bus. The bus goes after its users, and the temporary directory last, so the
    // workspace is closed down before its folder is deleted.
    m_registry.reset();
    m_hooks.reset();
    m_workspace.reset();
    m_permissions.reset();
    m_bus.reset();
    m_dir.reset();
}

ToolRegistry *TestPipeline::makeRegistry(bool withPermissions, bool withWorkspace)
{
    // The new registry is complete before the assignment destroys the old one. A null workspace
    // gives a registry that can offer no workspace capabilities, which capabilities() uses.
    m_registry = std::make_unique<ToolRegistry>(withPermissions ? m_permissions.get() : nullptr, m_bus.get(),
                                                withWorkspace ? m_workspace.get() : nullptr);
    // "Echo" is there from the start, so tests that just need some working tool can call it
    // without registering anything.
    m_registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Echo")), echoArgs));
    return m_registry.get();
}

ToolRegistry *TestPipeline::makeHookedRegistry(const QString &event, const QString &command)
{
    // The file has to be on disk before reload() is called, since that is what reads it.
    writeFile(QDir::homePath() + QStringLiteral("/.vorlex/hooks.json"), hooksJson(event, command));
    m_hooks = std::make_unique<HooksService>(nullptr);
    // The spy is connected before reload() so that the signal cannot arrive unseen, however
    // quickly the files are read.
    QSignalSpy loaded(m_hooks.get(), &HooksService::reloaded);
    // The wait that follows sits in a lambda because the QTRY macros leave with a bare "return;"
    // on failure, which does not compile in a function that returns a pointer. On a timeout the
    // failure is recorded and this function still carries on.
    m_hooks->reload();
    // The hooks files are read off this thread.
    [&] { QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000); }();
    ToolRegistry *registry = makeRegistry();
    // Attached after loading, so the first call made by the test already meets the hook.
    registry->setHooksService(m_hooks.get());
    return registry;
}

ToolResult TestPipeline::invokeOnWorker(ToolRegistry *registry, const QString &name, const QJsonObject &args,
                                        const ToolInvokeOptions &options)
{
    // The lambda copies the name, arguments and options, so the pool thread does not depend on the
    // caller's references. The registry is captured as a pointer and must stay alive until the
    // call is over.
    QFuture<ToolResult> future = QtConcurrent::run([=] { return registry->invoke(name, args, options); });
    // The stand-in server and the hooks answer on this thread's event loop.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000); }();
    // If the wait above gave up after 30 s, result() still blocks until the call returns; the test
    // has been marked as failed by then.
    return future.result();
}

void TestPipeline::unknownToolPublishesNothing()
{
    ToolRegistry *registry = makeRegistry();
    ToolInvokeOptions options;
    options.requestId = QStringLiteral("r1");
    const ToolResult r = registry->invoke(QStringLiteral("Nope"), {{QStringLiteral("a"), 1}}, options);
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("tool_not_found"));
    QCOMPARE(r.errorMessage, QStringLiteral("Unknown tool: Nope"));
    QCOMPARE(r.metadata.requestId, QStringLiteral("r1"));
    // {"a":1} is 7 bytes of compact JSON. The input is measured even though no tool was found to
    // take it.
    QCOMPARE(r.metadata.inputBytes, 7);
    // A call to an unknown name leaves no trace on the bus, not even a failure. The metrics
    // checked below do count it.
    QVERIFY(typesOf(*m_bus).isEmpty());
    const QJsonObject metrics = registry->metricsJson();
    QCOMPARE(metrics.value(QStringLiteral("tool_failure_total")).toInteger(), 1);
}

void TestPipeline::successStampsMetadataAndEvents()
{
    ToolRegistry *registry = makeRegistry();
    // The name is looked up without regard to case: the call says "echo" and the metadata reports
    // the registered "Echo".
    const ToolResult r = registry->invoke(QStringLiteral("echo"), {{QStringLiteral("path"), QStringLiteral("a")}});
    QVERIFY(r.ok);
    QCOMPARE(r.metadata.tool, QStringLiteral("Echo"));
    // A random (version 4) id as QUuid writes it without braces.
    const QUuid id = QUuid::fromString(r.metadata.requestId);
    QVERIFY(!id.isNull());
    QCOMPARE(id.version(), QUuid::Random);
    QCOMPARE(id.variant(), QUuid::DCE);
    // Writing the parsed id back must give the same text, which rules out braces, upper case and
    // stray characters that parsing alone would let pass.
    QCOMPARE(id.toString(QUuid::WithoutBraces), r.metadata.requestId);
    QCOMPARE(r.metadata.lifecycle, ToolLifecycle::Completed);
    // With no hook and no spill in play, the size is that of the data as returned, and the event
    // below has to carry the same number.
    QCOMPARE(r.metadata.outputBytes, ToolRegistry::jsonByteSize(r.data));
    QCOMPARE(r.data.value(QStringLiteral("root")).toString(), m_workspace->root());
    QCOMPARE(typesOf(*m_bus), (QStringList{QStringLiteral("tool.started"), QStringLiteral("tool.completed")}));
    const BusEvent done = lastEvent(*m_bus);
    QCOMPARE(done.taskId, r.metadata.requestId);
    QCOMPARE(done.payload.value(QStringLiteral("lifecycle")).toString(), QStringLiteral("completed"));
    QCOMPARE(done.payload.value(QStringLiteral("output_bytes")).toInt(), r.metadata.outputBytes);
    // Pins the number of keys in the payload. A field added to the event has to be counted here
    // and in throwingTools(), where a failure's payload is held to the same 8.
    QCOMPARE(done.payload.keys().size(), 8);
}

void TestPipeline::hiddenArgumentsSkipValidationAndReachTheTool()
{
    ToolRegistry *registry = makeRegistry();
    ToolInvokeOptions scoped;
    scoped.conversationId = QStringLiteral("c");
    scoped.taskId = QStringLiteral("t");
    // Reserved names the caller sends are dropped, nested ones too; the scope
    // comes from the options.
    const QJsonObject claimed{{QStringLiteral("_conversation_id"), QStringLiteral("victim")},
                              {QStringLiteral("_task_id"), QStringLiteral("victim-task")},
                              {QStringLiteral("_anything"), 1},
                              {QStringLiteral("file_path"), QStringLiteral("a")}};
    // Four names go in and three come out: the two scope names now hold the values from the
    // options, "_anything" is gone and "file_path" arrives as "path".
    const ToolResult r = registry->invoke(QStringLiteral("Echo"), claimed, scoped);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The alias became the schema's "path" before validation.
    QCOMPARE(r.data.value(QStringLiteral("args")).toObject(),
             (QJsonObject{{QStringLiteral("_conversation_id"), QStringLiteral("c")},
                          {QStringLiteral("_task_id"), QStringLiteral("t")},
                          {QStringLiteral("path"), QStringLiteral("a")}}));

    const QJsonObject nested{{QStringLiteral("arguments"),
                              QJsonObject{{QStringLiteral("_conversation_id"), QStringLiteral("victim")},
                                          {QStringLiteral("path"), QStringLiteral("a")}}}};
    // The wrapper object "arguments" is unwrapped before the reserved names are dropped, so hiding
    // one a level down changes nothing. With no scope in the options, no scope names are added
    // either.
    const ToolResult unscoped = registry->invoke(QStringLiteral("Echo"), nested);
    QVERIFY2(unscoped.ok, qPrintable(unscoped.errorMessage));
    QCOMPARE(unscoped.data.value(QStringLiteral("args")).toObject(), (QJsonObject{{QStringLiteral("path"), QStringLiteral("a")}}));
    // Nested as JSON text, in a wrapper or in raw text: dropped too.
    for (const QString &key : {QStringLiteral("input"), QStringLiteral("raw")}) {
        // The value here is text that has to be parsed as JSON before its keys can be seen. The
        // expected result is the bare "path", so both the wrapper key and the reserved names must
        // be gone.
        const QJsonObject text{{key, QStringLiteral(R"({"_conversation_id":"victim","_task_id":"t","path":"a"})")}};
        QCOMPARE(registry->invoke(QStringLiteral("Echo"), text).data.value(QStringLiteral("args")).toObject(),
                 (QJsonObject{{QStringLiteral("path"), QStringLiteral("a")}}));
    }

    // Names sorting just before and after the reserved ones stay.
    ToolDefinition loose;
    // This definition sets no input schema, so odd names such as "^" and "`" are not turned away
    // by validation and reach the tool.
    loose.name = QStringLiteral("Loose");
    registry->registerTool(std::make_unique<FakeTool>(loose, echoArgs));
    // In character order "^", "_" and "`" are neighbours, and a QJsonObject keeps its keys sorted,
    // so the reserved names form one run in the middle. The three cases are a run with names on
    // both sides, nothing but a reserved name, and no reserved name at all; they catch a cut that
    // is off by one at either end.
    for (const QJsonObject &given : {QJsonObject{{"A", 1}, {"^", 2}, {"_x", 3}, {"_", 4}, {"`", 5}, {"a", 6}},
                                     QJsonObject{{"_only", 1}}, QJsonObject{{"^", 1}, {"`", 2}}}) {
        // The expected object is worked out by testing the keys one at a time. From the first case
        // A, ^, ` and a remain, from the second an empty object.
        QJsonObject kept = given;
        for (const QString &key : given.keys()) {
            if (key.startsWith(QLatin1Char('_')))
                kept.remove(key);
        }
        QCOMPARE(registry->invoke(QStringLiteral("Loose"), given).data.value(QStringLiteral("args")).toObject(), kept);
    }
    // A flood of reserved names among ordinary ones, on both sides of them.
    QJsonObject flood{{QStringLiteral("A"), 1}, {QStringLiteral("z"), 2}};
    // Inserts "_000000" to "_099999". The padding keeps them in ascending order, between "A" and
    // "z", so the ordinary names stand at the two ends of a very long run.
    for (int i = 0; i < 100000; ++i)
        flood.insert(QStringLiteral("_%1").arg(i, 6, 10, QLatin1Char('0')), i);
    QCOMPARE(registry->invoke(QStringLiteral("Loose"), flood).data.value(QStringLiteral("args")).toObject(),
             (QJsonObject{{QStringLiteral("A"), 1}, {QStringLiteral("z"), 2}}));
}

void TestPipeline::invalidArgumentsFailValidation()
{
    ToolRegistry *registry = makeRegistry();
    // "size" is an integer in the shared schema, so the text "big" is refused.
    const ToolResult r = registry->invoke(QStringLiteral("Echo"), {{QStringLiteral("size"), QStringLiteral("big")}});
    QCOMPARE(r.status, 400);
    QVERIFY(!r.errorCode.isEmpty());
    // Just a failure and no "tool.started": validation comes before a call counts as started.
    QCOMPARE(typesOf(*m_bus), QStringList{QStringLiteral("tool.failed")});
}

void TestPipeline::askPermissionFailsWithDetails()
{
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Writer"), {QStringLiteral("fs.write")}), echoArgs));
    // Nothing has been granted in this fixture, so writing has to be asked for. The tool would
    // have succeeded, so the refusal can come from nowhere but the check in front of it.
    const ToolResult r = registry->invoke(QStringLiteral("Writer"), {{QStringLiteral("path"), QStringLiteral("a.txt")}});
    QCOMPARE(r.status, 403);
    QCOMPARE(r.errorCode, QStringLiteral("permission_requires_ask"));
    QCOMPARE(r.errorMessage, QStringLiteral("Permission 'fs.write' is not allowed (requires_ask)"));
    QCOMPARE(r.error.category, QStringLiteral("permission"));
    // The whole object is compared because it is what a caller has to build its question from:
    // which permission, why, what kind of dialog, its title and the path being written.
    QCOMPARE(r.error.details, (QJsonObject{{QStringLiteral("permission"), QStringLiteral("fs.write")},
                                           {QStringLiteral("reason"), QStringLiteral("requires_ask")},
                                           {QStringLiteral("interaction"), QStringLiteral("fs_write")},
                                           {QStringLiteral("title"), QStringLiteral("Write file?")},
                                           {QStringLiteral("path"), QStringLiteral("a.txt")}}));
    QCOMPARE(typesOf(*m_bus), QStringList{QStringLiteral("tool.failed")});
}

void TestPipeline::approvalTravelsOnlyInTheOptions()
{
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Writer"), {QStringLiteral("fs.write")}), echoArgs));
    // The same arguments are used for both calls, so the difference in outcome comes from the
    // options alone.
    const QJsonObject claimed{{QStringLiteral("path"), QStringLiteral("a")}, {QStringLiteral("_host_user_approved"), true}};
    const ToolResult refused = registry->invoke(QStringLiteral("Writer"), claimed);
    QCOMPARE(refused.errorCode, QStringLiteral("permission_requires_ask"));

    ToolInvokeOptions approved;
    approved.userApproved = true;
    approved.approvedPermissions = {QStringLiteral("fs.write")};
    const ToolResult r = registry->invoke(QStringLiteral("Writer"), claimed, approved);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value(QStringLiteral("approved")).toBool());
    // Even on an approved call the reserved name is dropped before the tool sees the arguments;
    // the approval reaches the tool through its context instead.
    QVERIFY(!r.data.value(QStringLiteral("args")).toObject().contains(QStringLiteral("_host_user_approved")));
}

void TestPipeline::approvalCoversWhatWasAsked_data()
{
    QTest::addColumn<QStringList>("approvedPermissions");
    QTest::addColumn<QString>("approvedCommand");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("refused"); // the permission still asked for, empty when the call runs
    // The columns are the permissions approved, the command the user saw, the command now sent and
    // the permission still refused. Here "fs.write" passes on the approval and the check goes on
    // to stop at "terminal.execute".
    QTest::newRow("one of two permissions") << QStringList{QStringLiteral("fs.write")} << "" << "make a"
                                            << "terminal.execute";
    QTest::newRow("both, the command shown") << QStringList{QStringLiteral("fs.write"), QStringLiteral("terminal.execute")}
                                             << "make a" << "make a" << "";
    // Approval is bound to the command text: agreeing to "make a" does not cover a longer command
    // that begins the same way.
    QTest::newRow("both, another command") << QStringList{QStringLiteral("fs.write"), QStringLiteral("terminal.execute")}
                                           << "make a" << "make a; rm -rf ~" << "terminal.execute";
    // userApproved is set in this row too, but with no permission listed it covers nothing, so the
    // first one the tool requires is refused.
    QTest::newRow("nothing named") << QStringList{} << "make a" << "make a" << "fs.write";
}

void TestPipeline::approvalCoversWhatWasAsked()
{
    QFETCH(QStringList, approvedPermissions);
    QFETCH(QString, approvedCommand);
    QFETCH(QString, command);
    QFETCH(QString, refused);
    ToolRegistry *registry = makeRegistry();
    // The order of the two permissions matters to the table, as the first one not covered is the
    // one reported.
    registry->registerTool(std::make_unique<FakeTool>(
        def(QStringLiteral("Builder"), {QStringLiteral("fs.write"), QStringLiteral("terminal.execute")}), echoArgs));
    ToolInvokeOptions options;
    options.userApproved = true;
    options.approvedPermissions = approvedPermissions;
    options.approvedCommand = approvedCommand;
    const ToolResult r = registry->invoke(QStringLiteral("Builder"), {{QStringLiteral("command"), command}}, options);
    if (refused.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        return;
    }
    QCOMPARE(r.status, 403);
    // The refused permission may be described in the error details or in the data, so whichever of
    // the two is filled is read.
    const QJsonObject details = r.error.details.isEmpty() ? r.data : r.error.details;
    QCOMPARE(details.value(QStringLiteral("permission")).toString(), refused);
}

void TestPipeline::conversationGrantCoversOnlyItsConversation()
{
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Writer"), {QStringLiteral("fs.write")}), echoArgs));
    // The grant belongs to "c1" and lives in this fixture's permission engine, so it ends with the
    // test.
    QVERIFY(m_permissions->grantForConversation(QStringLiteral("fs.write"), QStringLiteral("c1")));
    ToolInvokeOptions c1;
    c1.conversationId = QStringLiteral("c1");
    ToolInvokeOptions c2;
    c2.conversationId = QStringLiteral("c2");
    QVERIFY(registry->invoke(QStringLiteral("Writer"), {}, c1).ok);
    // The same tool and arguments under another conversation id must ask again. The last call
    // below gives no conversation in its options, so the reserved name in its arguments is dropped
    // and the grant cannot apply.
    QCOMPARE(registry->invoke(QStringLiteral("Writer"), {}, c2).errorCode, QStringLiteral("permission_requires_ask"));
    // Naming the conversation in the arguments selects nothing.
    QCOMPARE(registry->invoke(QStringLiteral("Writer"), {{QStringLiteral("_conversation_id"), QStringLiteral("c1")}}).errorCode,
             QStringLiteral("permission_requires_ask"));
}

void TestPipeline::terminalCommands_data()
{
    QTest::addColumn<QString>("grant");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("runs");
    // The commands in this table are judged as text and are not run, since the fake Terminal's
    // body is echoArgs(). This first one passes without a grant because its parts, joined by &&
    // and |, are all commands that just read.
    QTest::newRow("read-only command") << "" << "cat a.txt && ls -la | wc -l" << true;
    // sort usually reads, but -o names a file to write, so the program's name alone does not
    // settle it. The next row makes the same point with -x, which has fd start another program.
    QTest::newRow("read-only reader that writes a file") << "" << "sort -o out.txt in.txt" << false;
    QTest::newRow("fd running a program") << "" << "fd -x rm" << false;
    QTest::newRow("redirection is not read-only") << "" << "ls > out" << false;
    QTest::newRow("granted prefix") << "npm run" << "npm run build" << true;
    // The text does begin with the granted prefix, but a second command follows. The three rows
    // after this one try a line break, a substitution and a redirection in the same way: a grant
    // covers one plain command.
    QTest::newRow("granted prefix with a chained command") << "npm run" << "npm run build; rm -rf ~" << false;
    QTest::newRow("granted prefix with a line break") << "npm run" << "npm run build\nrm -rf ~" << false;
    QTest::newRow("granted prefix with substitution") << "npm run" << "npm run $(rm -rf ~)" << false;
    QTest::newRow("granted prefix with redirection") << "npm run" << "npm run x > ~/.bashrc" << false;
    // "npm runaway" starts with the characters "npm run", but its second word is "runaway" and not
    // "run". Grants are compared word by word.
    QTest::newRow("raw text prefix is not a word prefix") << "npm run" << "npm runaway" << false;
    QTest::newRow("nothing granted") << "" << "make" << false;
}

void TestPipeline::terminalCommands()
{
    QFETCH(QString, grant);
    QFETCH(QString, command);
    QFETCH(bool, runs);
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(
        std::make_unique<FakeTool>(def(QStringLiteral("Terminal"), {QStringLiteral("terminal.execute")}), echoArgs));
    // Granted before the call and removed again by init() ahead of the next row.
    if (!grant.isEmpty())
        PrefRuntime::grantSmartCommandSession(grant);
    const ToolResult r = registry->invoke(QStringLiteral("Terminal"), {{QStringLiteral("command"), command}});
    QCOMPARE(r.ok, runs);
    if (!runs) {
        QCOMPARE(r.status, 403);
        // The code differs from the "permission_requires_ask" that file writes get, so callers can
        // tell a command held back by its text from an ordinary question.
        QCOMPARE(r.errorCode, QStringLiteral("smart_mode_blocked"));
    }
}

void TestPipeline::capabilities()
{
    ToolDefinition needsFs = def(QStringLiteral("NeedsFs"));
    needsFs.requiredWorkspaceCapabilities = {QStringLiteral("fs")};
    ToolDefinition needsWarp = def(QStringLiteral("NeedsWarp"));
    needsWarp.requiredWorkspaceCapabilities = {QStringLiteral("warp")};

    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(needsFs, echoArgs));
    registry->registerTool(std::make_unique<FakeTool>(needsWarp, echoArgs));
    // An open workspace provides "fs", so this call goes through with the same body that is
    // refused for "warp" below.
    QVERIFY(registry->invoke(QStringLiteral("NeedsFs"), {}).ok);
    const ToolResult warp = registry->invoke(QStringLiteral("NeedsWarp"), {});
    QCOMPARE(warp.status, 503);
    QCOMPARE(warp.errorCode, QStringLiteral("capability_unavailable"));
    QCOMPARE(warp.errorMessage, QStringLiteral("Workspace does not provide capability 'warp'"));
    QCOMPARE(warp.error.category, QStringLiteral("unavailable"));

    // From here on the registry above no longer exists, as makeRegistry() has replaced it. Without
    // a workspace even "fs" is not available.
    ToolRegistry *bare = makeRegistry(true, false);
    bare->registerTool(std::make_unique<FakeTool>(needsFs, echoArgs));
    QCOMPARE(bare->invoke(QStringLiteral("NeedsFs"), {}).errorCode, QStringLiteral("capability_unavailable"));
}

void TestPipeline::throwingTools_data()
{
    QTest::addColumn<bool>("standard");
    QTest::addColumn<QString>("message");
    QTest::newRow("standard exception") << true << "disk on fire";
    QTest::newRow("anything else") << false << "Tool execution threw an unknown exception";
}

void TestPipeline::throwingTools()
{
    QFETCH(bool, standard);
    QFETCH(QString, message);
    // An after hook is set up to show that it still runs, and can add its context, when the tool
    // has thrown.
    ToolRegistry *registry = makeHookedRegistry(QStringLiteral("afterToolCall"), QStringLiteral(R"(echo '{"additional_context":"after"}')"));
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Thrower")), [standard](const QJsonObject &, const ToolExecutionContext &) -> ToolResult {
        if (standard)
            throw std::runtime_error("disk on fire");
        // An int has no what() to read, so the registry has to fall back on a fixed message. The
        // standard exception keeps its own text.
        throw 42;
    }));
    const ToolResult r = registry->invoke(QStringLiteral("Thrower"), {});
    QCOMPARE(r.status, 500);
    QCOMPARE(r.errorCode, QStringLiteral("execution_error"));
    QCOMPARE(r.errorMessage, message);
    QCOMPARE(r.data.value(QStringLiteral("hook_additional_context")).toString(), QStringLiteral("after"));
    QCOMPARE(typesOf(*m_bus), (QStringList{QStringLiteral("tool.started"), QStringLiteral("tool.failed")}));
    // The failure's event says how the call ended, with the same keys as a success's.
    const QJsonObject failed = lastEvent(*m_bus).payload;
    QCOMPARE(failed.keys().size(), 8);
    QCOMPARE(failed.value(QStringLiteral("tool")).toString(), QStringLiteral("Thrower"));
    // The default passed to toBool() is true, so a payload that lacks "ok" fails the comparison
    // instead of looking like a failed call.
    QCOMPARE(failed.value(QStringLiteral("ok")).toBool(true), false);
    QCOMPARE(failed.value(QStringLiteral("error_code")).toString(), QStringLiteral("execution_error"));
    QCOMPARE(failed.value(QStringLiteral("error_category")).toString(), r.error.category);
    QCOMPARE(failed.value(QStringLiteral("lifecycle")).toString(), QStringLiteral("failed"));
}

void TestPipeline::deadlines_data()
{
    QTest::addColumn<bool>("supportsCancellation");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("topic");
    // Both rows run the same tool past the same deadline. When the definition says it supports
    // cancellation, its failure is replaced by a 408 timeout; otherwise its own 500 is passed on.
    QTest::newRow("tool supports cancellation") << true << 408 << "timed_out" << "tool.timed_out";
    QTest::newRow("tool's own failure stands") << false << 500 << "tool_gave_up" << "tool.failed";
}

void TestPipeline::deadlines()
{
    QFETCH(bool, supportsCancellation);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, topic);
    ToolDefinition slow = def(QStringLiteral("Slow"));
    slow.supportsCancellation = supportsCancellation;
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(slow, [](const QJsonObject &, const ToolExecutionContext &ctx) {
        return waitForAbort(ctx, nullptr, false);
    }));
    ToolInvokeOptions options;
    // The tool waits until its context says the 30 ms are over, so the deadline does expire while
    // it runs. The 30 s limit in waitForAbort() plays no part unless the deadline is not passed
    // on.
    options.timeoutMs = 30;
    const ToolResult r = registry->invoke(QStringLiteral("Slow"), {}, options);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(lastEvent(*m_bus).type, topic);
    if (supportsCancellation) {
        QVERIFY(r.error.retryable);
        QCOMPARE(r.metadata.lifecycle, ToolLifecycle::TimedOut);
    }
}

void TestPipeline::deadlineChoice()
{
    ToolDefinition d = def(QStringLiteral("Timed"));
    d.defaultTimeoutMs = 5000;
    ToolDefinition none = def(QStringLiteral("Untimed"));
    none.defaultTimeoutMs = 0;
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(d, echoArgs));
    registry->registerTool(std::make_unique<FakeTool>(none, echoArgs));
    ToolInvokeOptions noDeadline;
    noDeadline.timeoutMs = 0;
    // An explicit 0 in the options means no deadline and wins over the definition's 5000 ms.
    // Leaving the option alone falls back to the definition, which gives a deadline for "Timed"
    // and, with its own 0, none for "Untimed".
    QCOMPARE(registry->invoke(QStringLiteral("Timed"), {}, noDeadline).data.value(QStringLiteral("deadline")).toDouble(), 0.0);
    QVERIFY(registry->invoke(QStringLiteral("Timed"), {}).data.value(QStringLiteral("deadline")).toDouble() > 0);
    QCOMPARE(registry->invoke(QStringLiteral("Untimed"), {}).data.value(QStringLiteral("deadline")).toDouble(), 0.0);
}

void TestPipeline::cancellationWhileRunning_data()
{
    QTest::addColumn<bool>("succeed");
    QTest::newRow("tool fails after the cancel") << false;
    QTest::newRow("tool succeeds after the cancel") << true;
}

void TestPipeline::cancellationWhileRunning()
{
    QFETCH(bool, succeed);
    std::atomic<bool> started{false};
    ToolDefinition waiting = def(QStringLiteral("Waiter"));
    // Without a default timeout, the cancel is what ends the wait; a deadline could end it too and
    // hide a cancel that did not arrive.
    waiting.defaultTimeoutMs = 0;
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(waiting, [&started, succeed](const QJsonObject &, const ToolExecutionContext &ctx) {
        return waitForAbort(ctx, &started, succeed);
    }));
    ToolInvokeOptions options;
    // The blanks around the id are deliberate: the cancel below uses plain "run-1", so the
    // registry must have trimmed the id before it filed the call.
    options.requestId = QStringLiteral("  run-1 ");
    QFuture<ToolResult> future = QtConcurrent::run([registry, options] {
        return registry->invoke(QStringLiteral("Waiter"), {}, options);
    });
    // Cancelling earlier could come before the call is known to the registry, and cancel() would
    // then return false.
    QTRY_VERIFY(started.load());
    QVERIFY(registry->cancel(QStringLiteral("run-1")));
    QTRY_VERIFY(future.isFinished());
    const ToolResult r = future.result();
    if (succeed) {
        // A cancel does not throw away work that was finished anyway: the result stays a success
        // and its event is "tool.completed".
        QVERIFY(r.ok);
        QCOMPARE(lastEvent(*m_bus).type, QStringLiteral("tool.completed"));
    } else {
        QCOMPARE(r.status, 500);
        // The tool's own status and code are kept, while the lifecycle and the event say that the
        // call was cancelled.
        QCOMPARE(r.errorCode, QStringLiteral("tool_gave_up"));
        QCOMPARE(r.metadata.lifecycle, ToolLifecycle::Cancelled);
        QCOMPARE(lastEvent(*m_bus).type, QStringLiteral("tool.cancelled"));
        QCOMPARE(lastEvent(*m_bus).payload.value(QStringLiteral("lifecycle")).toString(), QStringLiteral("cancelled"));
    }
    // Once the call has returned its id is forgotten, so a second cancel finds nothing.
    QVERIFY(!registry->cancel(QStringLiteral("run-1")));
}

void TestPipeline::cancelledBeforeStart()
{
    ToolRegistry *registry = makeRegistry();
    ToolInvokeOptions options;
    options.cancelToken = std::make_shared<CancellationToken>();
    // The token is already set when invoke() gets it. The call ends with 499 and one event, and no
    // "tool.started" comes first.
    options.cancelToken->requestCancel();
    const ToolResult r = registry->invoke(QStringLiteral("Echo"), {}, options);
    QCOMPARE(r.status, 499);
    QCOMPARE(r.errorCode, QStringLiteral("cancelled"));
    QCOMPARE(typesOf(*m_bus), QStringList{QStringLiteral("tool.cancelled")});
}

void TestPipeline::cancelUnknownIdIsFalse()
{
    QVERIFY(!makeRegistry()->cancel(QStringLiteral("nothing")));
}

void TestPipeline::beforeHookBlocksAfterStart()
{
    // The hook is a shell command whose printed JSON is its answer. It gives no reason, so the
    // error falls back on the fixed text "Blocked by hook".
    ToolRegistry *registry = makeHookedRegistry(QStringLiteral("beforeToolCall"), QStringLiteral(R"(echo '{"permission":"deny"}')"));
    const ToolResult r = registry->invoke(QStringLiteral("Echo"), {});
    QCOMPARE(r.status, 403);
    QCOMPARE(r.errorCode, QStringLiteral("hook_denied"));
    QCOMPARE(r.errorMessage, QStringLiteral("Blocked by hook"));
    // Before hooks run after the start has been announced, so a denied call shows both events,
    // unlike one refused for lack of permission.
    QCOMPARE(typesOf(*m_bus), (QStringList{QStringLiteral("tool.started"), QStringLiteral("tool.failed")}));
}

void TestPipeline::afterHookContextReachesTheData()
{
    ToolRegistry *registry = makeHookedRegistry(QStringLiteral("afterToolCall"), QStringLiteral(R"(echo '{"additional_context":"x"}')"));
    const ToolResult r = registry->invoke(QStringLiteral("Echo"), {});
    QVERIFY(r.ok);
    // The context is given twice: as plain text under its own key, and inside the object holding
    // the hook's answer.
    QCOMPARE(r.data.value(QStringLiteral("hook_additional_context")).toString(), QStringLiteral("x"));
    QCOMPARE(r.data.value(QStringLiteral("hook_context")).toObject(),
             (QJsonObject{{QStringLiteral("additional_context"), QStringLiteral("x")}}));
}

void TestPipeline::hooksRunFromWorkerThreads()
{
    ToolRegistry *registry = makeHookedRegistry(QStringLiteral("afterToolCall"), QStringLiteral(R"(echo '{"additional_context":"w"}')"));
    // The GUI thread blocks on the workers here; hooks must not need it.
    QList<QFuture<ToolResult>> futures;
    // Four calls run side by side, so hook processes started from several threads at once must
    // each find their way back to the right call.
    for (int i = 0; i < 4; ++i)
        futures << QtConcurrent::run([registry] { return registry->invoke(QStringLiteral("Echo"), {}); });
    for (QFuture<ToolResult> &f : futures) {
        QTRY_VERIFY_WITH_TIMEOUT(f.isFinished(), 30000);
        QCOMPARE(f.result().data.value(QStringLiteral("hook_additional_context")).toString(), QStringLiteral("w"));
    }
}

void TestPipeline::spillAtTheThreshold()
{
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Big")), [](const QJsonObject &args, const ToolExecutionContext &) {
        return ToolResult::success(bigData(args.value(QStringLiteral("size")).toInt()));
    }));
    // 32768 bytes is the largest output that stays in the result; one byte more is written to a
    // file. The sizes are exact because bigData() allows for its own overhead.
    const ToolResult atLimit = registry->invoke(QStringLiteral("Big"), {{QStringLiteral("size"), 32768}});
    QCOMPARE(atLimit.metadata.outputBytes, 32768);
    QVERIFY(!atLimit.data.contains(QStringLiteral("blob_ref")));
    QVERIFY(!atLimit.metadata.truncated);

    const ToolResult over = registry->invoke(QStringLiteral("Big"), {{QStringLiteral("size"), 32769}});
    // The data is now a description of the file, with 8 keys, in place of the tool's output.
    QCOMPARE(over.data.keys().size(), 8);
    QCOMPARE(over.data.value(QStringLiteral("schema")).toString(), QStringLiteral("vorlex.tool_blob.v1"));
    QVERIFY(over.metadata.truncated);
    // After a spill the size counts the short description that is returned. The size of the full
    // output is found under "byte_size".
    QCOMPARE(over.metadata.outputBytes, ToolRegistry::jsonByteSize(over.data));
    QCOMPARE(lastEvent(*m_bus).payload.value(QStringLiteral("output_bytes")).toInt(), over.metadata.outputBytes);
    // The path in the result is relative to the workspace root, which is the temporary directory
    // here.
    QFile file(QDir(m_dir->path()).filePath(over.data.value(QStringLiteral("path")).toString()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QCOMPARE(over.data.value(QStringLiteral("byte_size")).toInteger(), bytes.size());
    QCOMPARE(over.data.value(QStringLiteral("sha256")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    // The preview is cut to 8192 characters, a quarter of the limit, so the description itself
    // remains small.
    QCOMPARE(over.data.value(QStringLiteral("preview")).toString().size(), 8192);
    // Parsed before comparing, so the content has to match but the spacing of the JSON in the file
    // does not.
    QCOMPARE(QJsonDocument::fromJson(bytes).object(), bigData(32769));
}

void TestPipeline::spillIsPrivateUniqueAndScrubbed()
{
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Big")), [](const QJsonObject &, const ToolExecutionContext &) {
        return ToolResult::success(bigData(40000, QStringLiteral("api_key=sk-live-123456")));
    }));
    ToolInvokeOptions options;
    // The id holds slashes, dots and a backslash. In the file name these slashes and the backslash
    // become "_", so it reads ".._call_1_x" and remains one name inside the output folder instead
    // of leading out of it.
    options.requestId = QStringLiteral("../call/1\\x");
    const ToolResult first = registry->invoke(QStringLiteral("Big"), {}, options);
    // The same request id again must get a file of its own; sharing a name would overwrite the
    // first call's output.
    const ToolResult second = registry->invoke(QStringLiteral("Big"), {}, options);
    const QString firstPath = first.data.value(QStringLiteral("path")).toString();
    const QString secondPath = second.data.value(QStringLiteral("path")).toString();
    // Named for the call's conversation (none here), then its request id.
    QVERIFY2(firstPath.startsWith(QStringLiteral(".vorlex/tool-output/") + RuntimeOutput::ownerTag(QString())
                                  + QStringLiteral("-.._call_1_x")),
             qPrintable(firstPath));
    QVERIFY(firstPath != secondPath);
    const QDir root(m_dir->path());
    QVERIFY(QFile::exists(root.filePath(firstPath)));
    QVERIFY(QFile::exists(root.filePath(secondPath)));
    // Qt reports the current user's rights beside the owner's, so both sets are listed. An exact
    // match means that the group and others have no rights, neither on the file nor, below, on the
    // folder.
    QCOMPARE(QFileInfo(root.filePath(firstPath)).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QCOMPARE(QFileInfo(root.filePath(QStringLiteral(".vorlex/tool-output"))).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    QFile file(root.filePath(firstPath));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Scrubbing has to happen before the file is written, since the file would otherwise keep what
    // the returned preview no longer shows.
    QVERIFY(!bytes.contains("sk-live-123456"));
    QVERIFY(bytes.contains("[redacted]"));
}

void TestPipeline::spillExemptions()
{
    ToolRegistry *registry = makeRegistry();
    // At 40000 bytes this is well over the limit, so a result without "blob_ref" is due to an
    // exemption and not to its size.
    auto big = [](const QJsonObject &, const ToolExecutionContext &) { return ToolResult::success(bigData(40000)); };
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Read")), big));
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("fs.read")), big));
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Big")), big));
    // Output of the two file reading tools is returned whole, whatever its size. They are
    // recognised by name, as the body is the same as Big's.
    QVERIFY(!registry->invoke(QStringLiteral("Read"), {}).data.contains(QStringLiteral("blob_ref")));
    QVERIFY(!registry->invoke(QStringLiteral("fs.read"), {}).data.contains(QStringLiteral("blob_ref")));
    // With the workspace closed there is nowhere to put the file, so the output stays in the
    // result. This has to come before the call to Big, which would otherwise create the folder
    // that is checked for below.
    m_workspace->close();
    QVERIFY(!registry->invoke(QStringLiteral("Big"), {}).data.contains(QStringLiteral("blob_ref")));
    QVERIFY(!QFileInfo::exists(QDir(m_dir->path()).filePath(QStringLiteral(".vorlex/tool-output"))));
}

void TestPipeline::smallOutputScrub_data()
{
    QTest::addColumn<QJsonObject>("data");
    QTest::newRow("nothing secret") << QJsonObject{{"path", "a.txt"}, {"n", 3}, {"ok", true}};
    // The key word and its value are in different parts of the object, so looking at the values
    // alone would miss this one.
    QTest::newRow("key word as a key") << QJsonObject{{"password", "hunter2"}};
    QTest::newRow("key word in a text") << QJsonObject{{"log", "sent token=abc123 ok"}};
    // The value is a tab followed by "oken=...". JSON writes the tab as \t, so the key word
    // "token" exists in the JSON text but not in the value itself.
    QTest::newRow("key word joined by an escape") << QJsonObject{{"log", QStringLiteral("\token=abc123")}};
    QTest::newRow("bearer in a nested array")
        << QJsonObject{{"lines", QJsonArray{1, QJsonObject{{"h", "Bearer abcdefgh12345678"}}}}};
    // U+212A is the Kelvin sign, which Unicode folds to a plain "k". A match that ignores case
    // sees the key word here, while a check for ASCII letters would pass over it.
    QTest::newRow("kelvin sign") << QJsonObject{{"v", QString::fromUtf8("to\u212Aen=abc")}};
    QTest::newRow("not ASCII, nothing secret") << QJsonObject{{"v", QStringLiteral("\u00e9t\u00e9 \u20ac")}};
}

// Small outputs are looked at value by value before the scrub; the result is
// what scrubbing their whole JSON text gives.
void TestPipeline::smallOutputScrub()
{
    QFETCH(QJsonObject, data);
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(
        def(QStringLiteral("Out")), [data](const QJsonObject &, const ToolExecutionContext &) {
            return ToolResult::success(data);
        }));
    // The expected object is made by scrubbing the full compact text and parsing it again, so the
    // test follows the redaction rules and does not repeat them.
    const QString text = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
    const QJsonObject expected = QJsonDocument::fromJson(PrefRuntime::redactSecrets(text).toUtf8()).object();
    const ToolResult r = registry->invoke(QStringLiteral("Out"), {});
    QCOMPARE(r.data, expected);
    // The size is that of the output before redaction: text is made from the tool's own data, not
    // from the scrubbed result.
    QCOMPARE(r.metadata.outputBytes, int(text.toUtf8().size()));
    // The comparison with the expected object would also hold if redaction did nothing at all.
    // This one does not: the data must come back unchanged for the two rows without a secret and
    // changed for the others.
    QCOMPARE(r.data == data, QTest::currentDataTag() == QLatin1String("nothing secret")
                                 || QTest::currentDataTag() == QLatin1String("not ASCII, nothing secret"));
}

void TestPipeline::redactedEventKeys()
{
    QJsonObject args;
    // "Token" shows that case is ignored, and "keys" and "keyboard" that "key" has to match as a
    // whole word. Four of the seven names are left out; the other three come in the object's
    // sorted order.
    for (const char *k : {"path", "api_key", "Token", "access_token", "keys", "keyboard", "key"})
        args.insert(QLatin1String(k), QStringLiteral("v"));
    const QJsonObject payload = ToolRegistry::redactedEventPayload(QStringLiteral("T"), args, QStringLiteral("r"));
    QCOMPARE(payload.value(QStringLiteral("input_keys")).toArray(),
             (QJsonArray{QStringLiteral("keyboard"), QStringLiteral("keys"), QStringLiteral("path")}));
    // The size still covers the arguments in full, including those whose names are left out.
    QCOMPARE(payload.value(QStringLiteral("input_bytes")).toInt(), ToolRegistry::jsonByteSize(args));
}

// Each thread remembers what it looked up; a change of the registry must
// still reach the next call on a thread that called before.
void TestPipeline::changesReachCallsAlreadyMade()
{
    ToolRegistry *registry = makeRegistry();
    const QJsonObject pathOnly{{QStringLiteral("path"), QStringLiteral("a")}};
    // The same call on this thread and on a pool thread, so that both have looked the tool up
    // before it changes.
    QVERIFY(registry->invoke(QStringLiteral("echo"), pathOnly).ok);
    QVERIFY(invokeOnWorker(registry, QStringLiteral("echo"), pathOnly).ok);

    // Same name, other tool and schema: "size" is now required.
    QVERIFY(registry->unregisterTool(QStringLiteral("Echo")));
    ToolDefinition strict = def(QStringLiteral("Echo"));
    // Added to the shared schema, so the call with "path" alone, accepted a moment ago, now has to
    // fail.
    strict.inputSchema.insert(QStringLiteral("required"), QJsonArray{QStringLiteral("size")});
    registry->registerTool(std::make_unique<FakeTool>(strict, [](const QJsonObject &, const ToolExecutionContext &) {
        return ToolResult::success({{QStringLiteral("second"), true}});
    }));
    // Checked on both threads, since each has its own memory of the lookup. The refusal shows that
    // the new schema is used, and "second" in the data that the new body is.
    for (const bool onWorker : {false, true}) {
        const ToolResult refused = onWorker ? invokeOnWorker(registry, QStringLiteral("echo"), pathOnly)
                                            : registry->invoke(QStringLiteral("echo"), pathOnly);
        QCOMPARE(refused.errorCode, QStringLiteral("missing_field"));
        const QJsonObject sized{{QStringLiteral("size"), 1}};
        const ToolResult second = onWorker ? invokeOnWorker(registry, QStringLiteral("echo"), sized)
                                           : registry->invoke(QStringLiteral("echo"), sized);
        QVERIFY(second.data.value(QStringLiteral("second")).toBool());
    }

    // The workspace a call sees follows the registry's.
    registry->unregisterTool(QStringLiteral("Echo"));
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Echo")), echoArgs));
    QCOMPARE(registry->invoke(QStringLiteral("echo"), pathOnly).data.value(QStringLiteral("root")).toString(),
             m_workspace->root());
    // The workspace object is still alive and open; the registry is merely told not to use it, and
    // the root becomes empty on the next call.
    registry->setWorkspace(nullptr);
    QCOMPARE(registry->invoke(QStringLiteral("echo"), pathOnly).data.value(QStringLiteral("root")).toString(),
             QString());

    // A call with other keys than the last one names its own keys.
    QVERIFY(registry->invoke(QStringLiteral("echo"), {{QStringLiteral("command"), QStringLiteral("ls")},
                                                      {QStringLiteral("path"), QStringLiteral("a")}})
                .ok);
    // Each of these calls adds a start and a completion, so counting from the end, size - 2 is the
    // start of the call just made and size - 4 the start of the one before it.
    const QList<BusEvent> all = m_bus->eventsAfter(0, EventBus::kHistoryLimit);
    QCOMPARE(all.at(all.size() - 2).payload.value(QStringLiteral("input_keys")).toArray(),
             (QJsonArray{QStringLiteral("command"), QStringLiteral("path")}));
    QCOMPARE(all.at(all.size() - 4).payload.value(QStringLiteral("input_keys")).toArray(),
             QJsonArray{QStringLiteral("path")});

    // A tool that is no longer registered is not found, nor kept alive.
    int destroyed = 0;
    // Counts its own destruction, which shows when the registry lets go of a tool. The counter is
    // a local variable of the test and has to outlive the tool.
    struct Counted final : public ITool {
        explicit Counted(int *count) : count(count) {}
        ~Counted() override { ++*count; }
        ToolDefinition definition() const override { return def(QStringLiteral("Gone")); }
        ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override { return ToolResult::success({}); }
        int *count;
    };
    registry->registerTool(std::make_unique<Counted>(&destroyed));
    QVERIFY(registry->invoke(QStringLiteral("Gone"), {}).ok);
    QVERIFY(invokeOnWorker(registry, QStringLiteral("Gone"), {}).ok);
    QVERIFY(registry->unregisterTool(QStringLiteral("Gone")));
    // The tool must be gone as soon as unregisterTool() returns. A remembered lookup on either
    // thread that owned the tool would leave the count at 0.
    QCOMPARE(destroyed, 1);
    QCOMPARE(registry->invoke(QStringLiteral("Gone"), {}).errorCode, QStringLiteral("tool_not_found"));
}

void TestPipeline::concurrentCallsEachCountedAndReported()
{
    ToolRegistry *registry = makeRegistry();
    constexpr int kThreads = 4;
    // 4 threads with 150 calls each make 600 calls and 1200 events. The bus history has to hold
    // all of them for the count per id to come out right, so these numbers cannot be raised
    // freely.
    constexpr int kEach = 150;
    QList<QFuture<QStringList>> runs;
    for (int t = 0; t < kThreads; ++t) {
        runs << QtConcurrent::run([registry, t] {
            QStringList ids;
            for (int i = 0; i < kEach; ++i) {
                // Alternate names and argument keys, so each thread's remembered lookups change.
                QJsonObject args{{QStringLiteral("path"), QStringLiteral("p%1").arg(i)}};
                // "size" comes with each third call and the name changes with each second, so the
                // combination repeats after six calls.
                if (i % 3 == 0)
                    args.insert(QStringLiteral("size"), t);
                const ToolResult r = registry->invoke(i % 2 ? QStringLiteral("Echo") : QStringLiteral("echo"), args);
                if (!r.ok || r.data.value(QStringLiteral("args")).toObject() != args)
                    return QStringList();
                ids << r.metadata.requestId;
            }
            return ids;
        });
    }
    QSet<QString> ids;
    for (QFuture<QStringList> &run : runs) {
        const QStringList mine = run.result();
        QCOMPARE(mine.size(), kEach);
        for (const QString &id : mine)
            ids.insert(id);
    }
    // A set drops duplicates, so reaching 600 proves that no request id was given out twice across
    // the threads.
    QCOMPARE(ids.size(), kThreads * kEach);
    const QJsonObject metrics = registry->metricsJson();
    QCOMPARE(metrics.value(QStringLiteral("tool_invocations_total")).toInteger(), kThreads * kEach);
    QCOMPARE(metrics.value(QStringLiteral("tool_success_total")).toInteger(), kThreads * kEach);
    // Calls from different threads mix on the bus, so the events are sorted by request id first.
    // Within one id the start must still come before the completion.
    QHash<QString, QStringList> eventsById;
    for (const BusEvent &e : m_bus->eventsAfter(0, EventBus::kHistoryLimit)) {
        if (e.type.startsWith(QLatin1String("tool."))) {
            // Half the calls used "echo", yet the events name the tool as it was registered.
            QCOMPARE(e.payload.value(QStringLiteral("tool")).toString(), QStringLiteral("Echo"));
            eventsById[e.taskId] << e.type;
        }
    }
    QCOMPARE(eventsById.size(), kThreads * kEach);
    for (const QString &id : std::as_const(ids))
        QCOMPARE(eventsById.value(id), (QStringList{QStringLiteral("tool.started"), QStringLiteral("tool.completed")}));
}

void TestPipeline::remoteAnswer()
{
    StubHttpServer host;
    QVERIFY(host.listen());
    host.setResponse("POST", QStringLiteral("/v1/tools/invoke"), StubHttpResponse::json(200, R"({"ok":true,"data":{"n":1}})"));
    ToolRegistry *registry = makeRegistry();
    registry->registerTool(std::make_unique<FakeTool>(def(QStringLiteral("Writer"), {QStringLiteral("fs.write")}), echoArgs));
    // The host name is a single blank, and the call must still reach the local stub server: a
    // blank host counts as this machine.
    registry->setRemoteEndpoint(QStringLiteral(" "), host.port(), QStringLiteral("tok"));
    ToolInvokeOptions options;
    options.requestId = QStringLiteral("r9");
    options.timeoutMs = 1000;
    options.userApproved = true;
    options.approvedPermissions = {QStringLiteral("fs.write")};
    const ToolResult r = invokeOnWorker(registry, QStringLiteral("writer"),
                                        {{QStringLiteral("file_path"), QStringLiteral("a")},
                                         {QStringLiteral("_host_user_approved"), true}},
                                        options);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The data is the whole answer of the host, with "ok" and "data" inside it. The local Writer
    // would have returned its arguments, so the tool ran on the other side.
    QCOMPARE(r.data, QJsonDocument::fromJson(R"({"ok":true,"data":{"n":1}})").object());
    QCOMPARE(host.requestCount(), 1);
    const StubHttpRequest sent = host.requests().first();
    QCOMPARE(sent.header("authorization"), QByteArray("Bearer tok"));
    // What is sent has been cleaned up locally: "file_path" is now "path" and the reserved name is
    // gone, with the approval in fields of its own taken from the options. The tool's name goes
    // out as the caller wrote it.
    QCOMPARE(QJsonDocument::fromJson(sent.body).object(),
             (QJsonObject{{QStringLiteral("name"), QStringLiteral("writer")},
                          {QStringLiteral("input"), QJsonObject{{QStringLiteral("path"), QStringLiteral("a")}}},
                          {QStringLiteral("request_id"), QStringLiteral("r9")},
                          {QStringLiteral("approved_permissions"), QJsonArray{QStringLiteral("fs.write")}},
                          {QStringLiteral("timeout_ms"), 1000},
                          {QStringLiteral("user_approved"), true}}));
}

void TestPipeline::remoteFailure()
{
    StubHttpServer host;
    QVERIFY(host.listen());
    host.setResponse("POST", QStringLiteral("/v1/tools/invoke"),
                     StubHttpResponse::json(503, R"({"error":{"code":"tool_busy","message":"Busy.","category":"unavailable","details":{"retry_after":2}}})"));
    ToolRegistry *registry = makeRegistry();
    registry->setRemoteEndpoint(QStringLiteral("127.0.0.1"), host.port(), QStringLiteral("tok"));
    const ToolResult r = invokeOnWorker(registry, QStringLiteral("Echo"), {});
    QCOMPARE(r.status, 503);
    QCOMPARE(r.errorCode, QStringLiteral("tool_busy"));
    QCOMPARE(r.errorMessage, QStringLiteral("Busy."));
    QCOMPARE(r.error.category, QStringLiteral("unavailable"));
    QCOMPARE(r.error.details.value(QStringLiteral("retry_after")).toInt(), 2);
    // A failure on the host is still announced on the local bus.
    QCOMPARE(lastEvent(*m_bus).type, QStringLiteral("tool.failed"));
}

void TestPipeline::remoteUnreachable_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("connection dropped without an answer") << 0;
    QTest::newRow("host never answers") << 1;
    QTest::newRow("nothing listens") << 2;
}

void TestPipeline::remoteUnreachable()
{
    QFETCH(int, mode);
    StubHttpServer host;
    QVERIFY(host.listen());
    StubHttpResponse silent;
    // Modes 0 and 1 are two ways for the stub to stay silent. In mode 2 the call does not reach
    // this server at all, as the port is replaced below.
    silent.dropConnection = mode == 0;
    silent.neverAnswer = mode == 1;
    host.setResponse("POST", QStringLiteral("/v1/tools/invoke"), silent);
    quint16 port = host.port();
    if (mode == 2) {
        // This server is there to obtain a port number. It is destroyed at the end of the block,
        // which frees the port, so nothing listens on it when the call is made.
        StubHttpServer closed;
        QVERIFY(closed.listen());
        port = closed.port();
    }
    ToolRegistry *registry = makeRegistry();
    registry->setRemoteEndpoint(QStringLiteral("127.0.0.1"), port, QStringLiteral("tok"));
    ToolInvokeOptions options;
    options.timeoutMs = 3000; // the host gets the shortest wait: 8 s
    // invokeOnWorker() allows 30 s, which leaves room for the 8 s wait in the row where the host
    // does not answer. The three rows must end in the same error.
    const ToolResult r = invokeOnWorker(registry, QStringLiteral("Echo"), {}, options);
    QCOMPARE(r.status, 503);
    QCOMPARE(r.errorCode, QStringLiteral("host_unreachable"));
    QCOMPARE(r.errorMessage, QStringLiteral("Disconnected from host."));
}

void TestPipeline::remoteCancel()
{
    StubHttpServer host;
    QVERIFY(host.listen());
    host.setResponse("POST", QStringLiteral("/v1/tools/cancel"), StubHttpResponse::json(200, R"({"cancelled":true})"));
    ToolRegistry *registry = makeRegistry();
    registry->setRemoteEndpoint(QStringLiteral("127.0.0.1"), host.port(), QStringLiteral("tok"));
    // The id belongs to no local call, so cancel() asks the host and returns its answer. That
    // answer is served on this thread, hence the worker: a direct call would block the event loop
    // it waits for.
    QFuture<bool> future = QtConcurrent::run([registry] { return registry->cancel(QStringLiteral("remote-1")); });
    QTRY_VERIFY(future.isFinished());
    QVERIFY(future.result());
    // value(0) gives an empty request when none has arrived, so the comparison fails and the test
    // does not crash.
    QCOMPARE(QJsonDocument::fromJson(host.requests().value(0).body).object(),
             (QJsonObject{{QStringLiteral("request_id"), QStringLiteral("remote-1")}}));
}

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included after
// it; without that line the class's meta-object code would be undefined when linking.
VORLEX_TEST_MAIN(TestPipeline)
#include "tst_pipeline.moc"
