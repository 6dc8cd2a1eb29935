/*
 * Checks how an alias tool stands in for a target tool inside a ToolRegistry: which parts of the
 * target's definition it shows, and what part of a call reaches the target. Most tests register a
 * RecordingTool under the target's name, call through a ForwardingTool, then read what the
 * recorder left in its static fields. Those fields outlive each registry, so init() has to reset
 * them before the next test or data row. The cancellation test calls the alias's execute directly,
 * which lets it set the deadline and the token by hand. Two smaller tests pin what simpleDef fills
 * in and how a conversation id is read from arguments.
 */
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/toolregistry.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QTest>
#include "tests/support/testenv.h"

#include <memory>

namespace {

// Records what the registry handed it, then answers with its arguments.
class RecordingTool final : public ITool {
public:
    explicit RecordingTool(ToolDefinition def)
        : m_def(std::move(def))
    {
    }
    ToolDefinition definition() const override { return m_def; }
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override
    {
        // The recorded fields are static, so every instance writes the same memory; the lock keeps
        // the values of one call together.
        QMutexLocker lock(&mutex);
        seenArgs = args;
        seenDeadlineMs = ctx.deadlineMs;
        seenToken = ctx.cancelToken;
        seenConversation = ctx.conversationId;
        seenTask = ctx.taskId;
        // Counts runs of the target, not calls of the registry. A refused call leaves it
        // unchanged, which is how the tests tell a target that was not run from one that ran and
        // failed.
        ++calls;
        ToolResult r = ToolResult::success(QJsonObject{{QStringLiteral("echo"), args}});
        return r;
    }

    // Static because registerTool takes the tool as a unique_ptr and the test keeps no pointer to
    // it. Two recorders in one registry share these fields, so they do not tell which of the two
    // ran.
    static inline QMutex mutex;
    static inline QJsonObject seenArgs;
    // -1 means that no call was recorded. The tests take a value above 0 as a deadline, so neither
    // -1 nor 0 counts as one.
    static inline qint64 seenDeadlineMs = -1;
    static inline CancellationTokenPtr seenToken;
    static inline QString seenConversation;
    static inline QString seenTask;
    static inline int calls = 0;

private:
    ToolDefinition m_def;
};

ToolDefinition targetDef(const QString &name, int timeoutMs)
{
    // Cancellation is passed as false on purpose: an alias that reports true cannot have copied it
    // from here.
    ToolDefinition def = simpleDef(name, QStringLiteral("Reads a file."), QStringLiteral("filesystem"),
                                   {QStringLiteral("fs.read")}, {}, timeoutMs, false);
    // There is no "required" list, so a call with empty arguments passes the schema, while a
    // number for path is refused.
    def.inputSchema = QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                  {QStringLiteral("properties"),
                                   QJsonObject{{QStringLiteral("path"),
                                                QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}}}};
    // simpleDef leaves the effects empty, so this flag on an alias can have come from the target
    // alone.
    def.effects = ToolEffect::WritesFiles;
    return def;
}

} // namespace

// Qt Test pairs a slot with the one of the same name plus "_data", so a test and its data slot
// have to be renamed together.
class TestRivodeParityTools final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void simpleDefFields();
    void conversationId_data();
    void conversationId();
    void aliasBeforeAndAfterTarget();
    void aliasDefaults_data();
    void aliasDefaults();
    void forwardedDeadline_data();
    void forwardedDeadline();
    void forwardedCancellation();
    void forwardingWithoutRegistryOrTarget();
    void approvalAndScopeCarried_data();
    void approvalAndScopeCarried();
};

// Qt Test calls this before each data row as well, so a count of 1 in a test means one run within
// that row.
void TestRivodeParityTools::init()
{
    QMutexLocker lock(&RecordingTool::mutex);
    RecordingTool::seenArgs = {};
    RecordingTool::seenDeadlineMs = -1;
    RecordingTool::seenToken.reset();
    RecordingTool::seenConversation.clear();
    RecordingTool::seenTask.clear();
    RecordingTool::calls = 0;
}

void TestRivodeParityTools::simpleDefFields()
{
    const ToolDefinition def = simpleDef(QStringLiteral("Await"), QStringLiteral("Waits."), QStringLiteral("shell"),
                                         {QStringLiteral("terminal.execute")}, {QStringLiteral("terminal")}, 45000,
                                         true);
    QCOMPARE(def.name, QStringLiteral("Await"));
    QCOMPARE(def.description, QStringLiteral("Waits."));
    QCOMPARE(def.version, 1);
    QCOMPARE(def.category, QStringLiteral("shell"));
    // QJsonObject keeps its keys sorted, so "properties" comes before "type" and the compact text
    // can be compared byte for byte.
    QCOMPARE(QJsonDocument(def.inputSchema).toJson(QJsonDocument::Compact),
             QByteArray(R"({"properties":{},"type":"object"})"));
    QVERIFY(def.outputSchema.isEmpty());
    QCOMPARE(def.requiredPermissions, QStringList{QStringLiteral("terminal.execute")});
    // The "terminal" argument belongs to requiredWorkspaceCapabilities, checked on the next line;
    // capabilities is a separate field that simpleDef leaves empty.
    QVERIFY(def.capabilities.isEmpty());
    QCOMPARE(def.requiredWorkspaceCapabilities, QStringList{QStringLiteral("terminal")});
    QCOMPARE(def.defaultTimeoutMs, 45000);
    QVERIFY(def.supportsCancellation);
    QVERIFY(!def.effects);
}

void TestRivodeParityTools::conversationId_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("expected");
    QTest::newRow("kept as sent, spaces too") << QByteArray(R"({"_conversation_id":"  c1 "})") << QStringLiteral("  c1 ");
    // The value is not converted: 7 gives an empty id, not "7".
    QTest::newRow("a number is no id") << QByteArray(R"({"_conversation_id":7})") << QString();
    // The key needs its leading underscore; the plain name is not taken as a substitute.
    QTest::newRow("missing") << QByteArray(R"({"conversation_id":"c2"})") << QString();
    QTest::newRow("null") << QByteArray(R"({"_conversation_id":null})") << QString();
}

void TestRivodeParityTools::conversationId()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, expected);
    QCOMPARE(RivodeParity::conversationIdOf(QJsonDocument::fromJson(args).object()), expected);
}

void TestRivodeParityTools::aliasBeforeAndAfterTarget()
{
    EventBus bus;
    // The first argument is the permission engine. With none, the target's fs.read needs no
    // approval, so the calls below fail or succeed for other reasons.
    ToolRegistry registry(nullptr, &bus, nullptr);
    // One alias brings its own description and the other does not. With a target present, the
    // first keeps its text and the second takes over the target's.
    QVERIFY(registry.registerTool(std::make_unique<ForwardingTool>(
        &registry, QStringLiteral("Mcp"), QStringLiteral("CallDynamicTool"),
        QStringLiteral("Alias for CallDynamicTool (MCP invoke)."))));
    QVERIFY(registry.registerTool(
        std::make_unique<ForwardingTool>(&registry, QStringLiteral("PiRead"), QStringLiteral("Read"))));

    ToolDefinition early = registry.definition(QStringLiteral("Mcp"));
    QCOMPARE(early.name, QStringLiteral("Mcp"));
    QCOMPARE(early.description, QStringLiteral("Alias for CallDynamicTool (MCP invoke)."));
    QCOMPARE(early.category, QStringLiteral("alias"));
    QVERIFY(early.inputSchema.isEmpty());
    QCOMPARE(early.defaultTimeoutMs, 30000);
    QVERIFY(early.supportsCancellation);
    QCOMPARE(registry.definition(QStringLiteral("PiRead")).description, QStringLiteral("Alias for Read"));
    // Asked for once so any cache the registry keeps holds the early form.
    QVERIFY(!registry.openaiToolsSchema({QStringLiteral("PiRead")}).isEmpty());
    const ToolResult before = registry.invoke(QStringLiteral("PiRead"), QJsonObject{});
    QVERIFY(!before.ok);

    QVERIFY(registry.registerTool(std::make_unique<RecordingTool>(targetDef(QStringLiteral("Read"), 20000))));
    QVERIFY(registry.registerTool(
        std::make_unique<RecordingTool>(targetDef(QStringLiteral("CallDynamicTool"), 20000))));

    // Same alias object as before, now with a target: its definition has to be worked out when
    // asked for, not fixed at registration. The name stays its own, and cancellation stays true
    // although the target says false.
    const ToolDefinition read = registry.definition(QStringLiteral("PiRead"));
    QCOMPARE(read.name, QStringLiteral("PiRead"));
    QCOMPARE(read.description, QStringLiteral("Reads a file."));
    QCOMPARE(read.category, QStringLiteral("filesystem"));
    QCOMPARE(read.requiredPermissions, QStringList{QStringLiteral("fs.read")});
    QCOMPARE(read.defaultTimeoutMs, 20000);
    QVERIFY(read.supportsCancellation);
    QCOMPARE(read.effects, ToolEffects(ToolEffect::WritesFiles));
    QVERIFY(read.inputSchema.value(QStringLiteral("properties")).toObject().contains(QStringLiteral("path")));
    const ToolDefinition mcp = registry.definition(QStringLiteral("Mcp"));
    QCOMPARE(mcp.description, QStringLiteral("Alias for CallDynamicTool (MCP invoke)."));
    QCOMPARE(mcp.category, QStringLiteral("filesystem"));

    // What the model is shown follows the target too.
    const QJsonArray schema = registry.openaiToolsSchema({QStringLiteral("PiRead")});
    QCOMPARE(schema.size(), 1);
    // An entry kept from the earlier request would still read "Alias for Read".
    QVERIFY(QJsonDocument(schema.at(0).toObject()).toJson().contains("Reads a file."));

    // A call runs the target's pipeline: its schema refuses a wrong type.
    QVERIFY(!registry.invoke(QStringLiteral("PiRead"), QJsonObject{{QStringLiteral("path"), 3}}).ok);
    const ToolResult ok = registry.invoke(QStringLiteral("PiRead"), QJsonObject{{QStringLiteral("path"), "a.txt"}});
    QVERIFY2(ok.ok, qPrintable(ok.error.message));
    // One run, although PiRead was called twice since the target was registered: the call with
    // path 3 was refused before it reached the recorder.
    QCOMPARE(RecordingTool::calls, 1);
    QCOMPARE(RecordingTool::seenArgs.value(QStringLiteral("path")).toString(), QStringLiteral("a.txt"));
}

void TestRivodeParityTools::aliasDefaults_data()
{
    QTest::addColumn<int>("targetTimeoutMs");
    QTest::addColumn<int>("expectedTimeoutMs");
    // Zero and below both count as no time-out and give 60000 ms; 1234 is passed through as it is.
    QTest::newRow("target without time-out") << 0 << 60000;
    QTest::newRow("negative time-out") << -5 << 60000;
    QTest::newRow("target's own time-out") << 1234 << 1234;
}

void TestRivodeParityTools::aliasDefaults()
{
    QFETCH(int, targetTimeoutMs);
    QFETCH(int, expectedTimeoutMs);
    EventBus bus;
    ToolRegistry registry(nullptr, &bus, nullptr);
    ToolDefinition def = targetDef(QStringLiteral("Shell"), targetTimeoutMs);
    // Empties the fields one by one so that each fallback shows: the description becomes "Alias
    // for Shell", the category "alias", and version 0 is reported as 1.
    def.description.clear();
    def.category.clear();
    def.version = 0;
    QVERIFY(registry.registerTool(std::make_unique<RecordingTool>(def)));
    QVERIFY(registry.registerTool(
        std::make_unique<ForwardingTool>(&registry, QStringLiteral("PiBash"), QStringLiteral("Shell"))));
    const ToolDefinition alias = registry.definition(QStringLiteral("PiBash"));
    QCOMPARE(alias.defaultTimeoutMs, expectedTimeoutMs);
    QCOMPARE(alias.description, QStringLiteral("Alias for Shell"));
    QCOMPARE(alias.category, QStringLiteral("alias"));
    QCOMPARE(alias.version, 1);
}

void TestRivodeParityTools::forwardedDeadline_data()
{
    QTest::addColumn<int>("outerTimeoutMs");
    QTest::addColumn<bool>("innerHasDeadline");
    QTest::newRow("no outer deadline gives none, not the target's default") << 0 << false;
    QTest::newRow("outer deadline carried in") << 60000 << true;
}

// The target's own time-out is 5000 ms. With an outer time-out of 0 the recorder must see no
// deadline, so that default must not slip in during forwarding.
void TestRivodeParityTools::forwardedDeadline()
{
    QFETCH(int, outerTimeoutMs);
    QFETCH(bool, innerHasDeadline);
    EventBus bus;
    ToolRegistry registry(nullptr, &bus, nullptr);
    QVERIFY(registry.registerTool(std::make_unique<RecordingTool>(targetDef(QStringLiteral("Read"), 5000))));
    QVERIFY(registry.registerTool(
        std::make_unique<ForwardingTool>(&registry, QStringLiteral("PiRead"), QStringLiteral("Read"))));
    ToolInvokeOptions options;
    options.timeoutMs = outerTimeoutMs;
    // Read before the call, so the deadline can be bounded from above: for 60000 it may lie at
    // most 61000 ms after this moment, the last second being slack for the call itself.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const ToolResult r = registry.invoke(QStringLiteral("PiRead"), QJsonObject{}, options);
    QVERIFY2(r.ok, qPrintable(r.error.message));
    QCOMPARE(RecordingTool::seenDeadlineMs > 0, innerHasDeadline);
    if (innerHasDeadline)
        QVERIFY(RecordingTool::seenDeadlineMs <= before + outerTimeoutMs + 1000);
}

void TestRivodeParityTools::forwardedCancellation()
{
    EventBus bus;
    ToolRegistry registry(nullptr, &bus, nullptr);
    QVERIFY(registry.registerTool(std::make_unique<RecordingTool>(targetDef(QStringLiteral("Read"), 5000))));
    // Not registered: execute is called on it directly, and the registry holds just the target it
    // looks up.
    ForwardingTool alias(&registry, QStringLiteral("PiRead"), QStringLiteral("Read"));

    ToolExecutionContext ctx;
    ctx.requestId = QStringLiteral("req-1");
    ctx.cancelToken = std::make_shared<CancellationToken>();
    const ToolResult ran = alias.execute(QJsonObject{}, ctx);
    QVERIFY(ran.ok);
    // Compares the pointers: the target has to hold the very token of the caller, otherwise a
    // later cancel would not reach it.
    QCOMPARE(RecordingTool::seenToken, ctx.cancelToken);

    // A deadline already passed: the target is not run without one.
    ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() - 10;
    const ToolResult late = alias.execute(QJsonObject{}, ctx);
    QVERIFY(!late.ok);
    QCOMPARE(late.status, 408);
    // Still the one run from the first call; the 408 was given without starting the target.
    QCOMPARE(RecordingTool::calls, 1);

    // Cleared first, because a deadline still in the past could give 408 again and hide the 499 of
    // the cancel.
    ctx.deadlineMs = 0;
    ctx.cancelToken->requestCancel();
    const ToolResult cancelled = alias.execute(QJsonObject{}, ctx);
    QVERIFY(!cancelled.ok);
    QCOMPARE(cancelled.status, 499);
    QCOMPARE(RecordingTool::calls, 1);
}

void TestRivodeParityTools::forwardingWithoutRegistryOrTarget()
{
    // A null registry is a valid state to construct: execute answers with an error, and the
    // definition can still be asked for.
    ForwardingTool orphan(nullptr, QStringLiteral("Fetch"), QStringLiteral("WebFetch"), QStringLiteral("Alias for WebFetch."));
    const ToolResult r = orphan.execute(QJsonObject{}, ToolExecutionContext{});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 500);
    QCOMPARE(r.error.code, QStringLiteral("unavailable"));
    QCOMPARE(r.error.message, QStringLiteral("Tool registry missing"));
    QCOMPARE(orphan.definition().description, QStringLiteral("Alias for WebFetch."));

    EventBus bus;
    ToolRegistry registry(nullptr, &bus, nullptr);
    ForwardingTool alias(&registry, QStringLiteral("Fetch"), QStringLiteral("WebFetch"));
    const ToolResult missing = alias.execute(QJsonObject{}, ToolExecutionContext{});
    // The alias is compared with a direct call of the missing target instead of fixed values, so
    // both have to give the same status and code whatever the registry chooses.
    const ToolResult direct = registry.invoke(QStringLiteral("WebFetch"), QJsonObject{});
    QVERIFY(!missing.ok);
    QCOMPARE(missing.status, direct.status);
    QCOMPARE(missing.error.code, direct.error.code);
}

void TestRivodeParityTools::approvalAndScopeCarried_data()
{
    QTest::addColumn<bool>("approved");
    QTest::addColumn<QStringList>("approvedPermissions");
    QTest::addColumn<bool>("runs");
    QTest::newRow("approved call runs without a second ask") << true << QStringList{QStringLiteral("fs.write")} << true;
    QTest::newRow("unapproved call is asked") << false << QStringList{} << false;
    // The approved flag alone is not enough: the list names fs.read while the target asks for
    // fs.write, so the call is stopped.
    QTest::newRow("approval of another permission") << true << QStringList{QStringLiteral("fs.read")} << false;
}

void TestRivodeParityTools::approvalAndScopeCarried()
{
    QFETCH(bool, approved);
    QFETCH(QStringList, approvedPermissions);
    QFETCH(bool, runs);
    EventBus bus;
    // With a real engine the required permission is enforced, both for the call of the alias and
    // for the one it forwards. The approval therefore has to travel along.
    PermissionEngine permissions(&bus);
    ToolRegistry registry(&permissions, &bus, nullptr);
    ToolDefinition write = targetDef(QStringLiteral("Write"), 5000);
    write.requiredPermissions = {QStringLiteral("fs.write")};
    QVERIFY(registry.registerTool(std::make_unique<RecordingTool>(write)));
    QVERIFY(registry.registerTool(
        std::make_unique<ForwardingTool>(&registry, QStringLiteral("PiWrite"), QStringLiteral("Write"))));

    ToolInvokeOptions options;
    options.userApproved = approved;
    options.approvedPermissions = approvedPermissions;
    options.conversationId = QStringLiteral("conv-1");
    options.taskId = QStringLiteral("task-1");
    const ToolResult r = registry.invoke(QStringLiteral("PiWrite"),
                                         QJsonObject{{QStringLiteral("path"), QStringLiteral("a.md")}}, options);
    QCOMPARE(r.ok, runs);
    QCOMPARE(RecordingTool::calls, runs ? 1 : 0);
    if (runs) {
        QCOMPARE(RecordingTool::seenConversation, QStringLiteral("conv-1"));
        QCOMPARE(RecordingTool::seenTask, QStringLiteral("task-1"));
        // The caller sent just a path. The id reaches the target twice, in the context and as this
        // added argument.
        QCOMPARE(RecordingTool::seenArgs.value(QStringLiteral("_conversation_id")).toString(), QStringLiteral("conv-1"));
    }
}

VORLEX_TEST_MAIN(TestRivodeParityTools)
#include "tst_rivodeparitytools.moc"
