// The dynamic tools through ToolRegistry::invoke: goals, the "rivode"
// namespace, GetMcpTools listings and descriptions, the browser namespace and
// CallDynamicTool's nested calls (scope, approval, Stop and the time left).
#include "core/browser/browserautomation.h"
#include "core/chat/agentmodestore.h"
#include "core/context/modetoolcatalog.h"
#include "core/mcp/mcpmanager.h"
#include "core/shell/shellsessionservice.h"
#include "core/tools/rivode/rivodedynamictools.h"
#include "core/tools/rivode/rivodegoaltools.h"
#include "core/tools/rivode/rivodetools.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

using AgentTest::FakeTool;

namespace {

const QString kGet = QStringLiteral("GetMcpTools");
const QString kCall = QStringLiteral("CallDynamicTool");

// Names no properties and requires none, so a fake tool with this schema can be called with
// whatever keys a test needs.
QJsonObject anyObject()
{
    return {{QStringLiteral("type"), QStringLiteral("object")}};
}

// The system's tools as start-up registers them, over a temp workspace.
struct Rig {
    // Registration goes ahead even if the workspace could not be opened; ok records that, and
    // tests that depend on the folder check it. A manager passed in must outlive the rig, which
    // keeps no ownership of it.
    explicit Rig(McpManager *mcp = nullptr)
    {
        ok = dir.isValid() && workspace.open(dir.path()).ok;
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.shellSessions = &sessions;
        deps.taskManager = &tasks;
        deps.permissionEngine = &permissions;
        deps.toolRegistry = &registry;
        deps.mcpManager = mcp;
        registerRivodeTools(&registry, deps);
        // CallDynamicTool itself asks for the network otherwise.
        permissions.grant(QStringLiteral("network.access"), QStringLiteral("session"));
    }

    // Goes through the registry and not to the tool directly, so aliases, schema checks and
    // permissions take part. Default options carry no conversation, approval or cancel token.
    ToolResult call(const QString &tool, const QJsonObject &args, ToolInvokeOptions options = {})
    {
        return registry.invoke(tool, args, options);
    }

    // The order of these members matters. Each service takes pointers to ones declared above it,
    // so they are built first and destroyed last, and the temporary folder outlives everything
    // that works in it.
    QTemporaryDir dir;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    ToolRegistry registry{&permissions, &bus, &workspace};
    TerminalExecutor terminal{&bus};
    TaskManager tasks{&bus, &permissions, &workspace, &terminal};
    ShellSessionService sessions{&terminal, nullptr, &bus};
    bool ok = false;
};

QJsonObject rivodeCall(const QString &tool, const QJsonObject &arguments)
{
    return {{QStringLiteral("namespace"), QStringLiteral("rivode")},
            {QStringLiteral("toolName"), tool},
            {QStringLiteral("arguments"), arguments}};
}

// Keeps the order of the listing, so comparing the result with a list checks the order as well as
// the names. An entry without tools gives an empty list.
QStringList toolNamesOf(const QJsonObject &entry)
{
    QStringList names;
    for (const QJsonValue &tool : entry.value(QStringLiteral("tools")).toArray())
        names.append(tool.toObject().value(QStringLiteral("name")).toString());
    return names;
}

// Returns an empty object when the namespace is not in the listing, which tests read as "left
// out". That differs from an entry that is listed with no tools.
QJsonObject namespaceEntry(const ToolResult &listing, const QString &ns)
{
    for (const QJsonValue &entry : listing.data.value(QStringLiteral("namespaces")).toArray()) {
        if (entry.toObject().value(QStringLiteral("namespace")).toString() == ns)
            return entry.toObject();
    }
    return {};
}

} // namespace

// The tests build their own rig or registry, but the goal store outlives them, so goals made in
// one test are still there in the next. Qt Test runs the slots in the order they are declared,
// which is why the goal test has its place.
class TestRivodeDynamicTools final : public QObject {
    Q_OBJECT
private slots:
    // First: the goal store is the process's and starts empty.
    void goalsFromAFreshStart();
    void goalCreateCases_data();
    void goalCreateCases();

    void namespaceWithEveryToolRegistered();
    void namespaceOfAnEmptyRegistry();
    void describeRivodeTools_data();
    void describeRivodeTools();
    void listingShapes();
    void listingPatterns_data();
    void listingPatterns();
    void patternLimits_data();
    void patternLimits();
    void namespaceAndToolChecks_data();
    void namespaceAndToolChecks();
    void browserNamespace();

    void callRivodeTools_data();
    void callRivodeTools();
    void nestedCallKeepsTheScope();
    void nestedCallInTheConversationsWorktree();
    void nestedCallPassesTheApproval_data();
    void nestedCallPassesTheApproval();
    void nestedCallTimeLeft();
    void nestedCallStopped();
};

void TestRivodeDynamicTools::goalsFromAFreshStart()
{
    Rig rig;
    QVERIFY(rig.ok);
    // Runs before any goal exists, so there is no most recent goal to fall back on. The message
    // differs from the "Goal not found" given further down for an id that matches nothing.
    ToolResult r = rig.call(QStringLiteral("UpdateGoal"), {{QStringLiteral("status"), QStringLiteral("complete")}});
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("not_found"));
    QCOMPARE(r.errorMessage, QStringLiteral("No active goal to update"));

    // The blanks around the objective are there to be trimmed. With no title or goal given, the
    // trimmed text must fill both keys.
    const ToolResult first = rig.call(QStringLiteral("CreateGoal"), {{QStringLiteral("objective"), QStringLiteral("  ship it ")}});
    QVERIFY(first.ok);
    const QJsonObject one = first.data.value(QStringLiteral("goal")).toObject();
    QCOMPARE(one.value(QStringLiteral("title")).toString(), QStringLiteral("ship it"));
    QCOMPARE(one.value(QStringLiteral("goal")).toString(), QStringLiteral("ship it"));
    QCOMPARE(one.value(QStringLiteral("status")).toString(), QStringLiteral("active"));
    QVERIFY(!QUuid::fromString(one.value(QStringLiteral("id")).toString()).isNull());
    QVERIFY(one.value(QStringLiteral("updated_at_ms")).toDouble() > 0);

    // A second goal is needed so that "the most recent" and "the first" are different goals in the
    // updates that follow.
    const QJsonObject two = rig.call(QStringLiteral("CreateGoal"), {{QStringLiteral("objective"), QStringLiteral("second")}})
                                .data.value(QStringLiteral("goal")).toObject();
    // Without an id the most recent goal changes.
    r = rig.call(QStringLiteral("UpdateGoal"), {{QStringLiteral("status"), QStringLiteral("complete")}});
    QVERIFY(r.ok);
    QCOMPARE(r.data.value(QStringLiteral("goal")).toObject().value(QStringLiteral("id")), two.value(QStringLiteral("id")));
    QCOMPARE(r.data.value(QStringLiteral("goal")).toObject().value(QStringLiteral("status")).toString(),
             QStringLiteral("complete"));

    // goal_id names the older one, is kept in it and makes it active again.
    r = rig.call(QStringLiteral("UpdateGoal"), {{QStringLiteral("status"), QStringLiteral("complete")},
                                                {QStringLiteral("goal_id"), one.value(QStringLiteral("id"))}});
    QVERIFY(r.ok);
    QCOMPARE(r.data.value(QStringLiteral("goal")).toObject().value(QStringLiteral("goal_id")), one.value(QStringLiteral("id")));
    // An id that is present but empty outweighs goal_id here: goal_id names the second goal, yet
    // the first one must change. The first was updated just before, so it is now the most recent.
    r = rig.call(QStringLiteral("UpdateGoal"), {{QStringLiteral("status"), QStringLiteral("active")},
                                                {QStringLiteral("id"), QString()},
                                                {QStringLiteral("goal_id"), two.value(QStringLiteral("id"))}});
    QVERIFY(r.ok);
    QCOMPARE(r.data.value(QStringLiteral("goal")).toObject().value(QStringLiteral("id")), one.value(QStringLiteral("id")));

    // An id that matches nothing is an error and does not fall back to the most recent goal,
    // unlike the empty id above.
    r = rig.call(QStringLiteral("UpdateGoal"), {{QStringLiteral("status"), QStringLiteral("active")},
                                                {QStringLiteral("id"), QStringLiteral("no-such-goal")}});
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorMessage, QStringLiteral("Goal not found"));
    // The registry holds the status to its two values.
    r = rig.call(QStringLiteral("UpdateGoal"), {{QStringLiteral("status"), QStringLiteral("paused")}});
    QCOMPARE(r.status, 400);
}

// The expected column lists keys that the stored goal must hold with these values, and absent
// lists keys it must not have. Keys in neither are not checked.
void TestRivodeDynamicTools::goalCreateCases_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<QStringList>("absent");
    // The objective fills goal only when it also has to supply the title. With title "T" given,
    // "obj" is not copied, so goal must be missing.
    QTest::newRow("title given: kept, no goal key of its own")
        << QJsonObject{{"objective", "obj"}, {"title", "T"}} << 200 << QJsonObject{{"title", "T"}}
        << QStringList{"goal"};
    QTest::newRow("blank objective with a name: the name is the title")
        << QJsonObject{{"objective", "   "}, {"name", "named"}} << 200 << QJsonObject{{"title", "named"}}
        << QStringList{"goal"};
    QTest::newRow("blank objective, no name") << QJsonObject{{"objective", "  "}} << 400 << QJsonObject() << QStringList();
    // A goal text is enough to make the call valid although the objective is blank, but it is not
    // used as a title. Compare the row above, where nothing usable is left and the call fails.
    QTest::newRow("blank objective, a goal: no title")
        << QJsonObject{{"objective", " "}, {"goal", "g"}} << 200 << QJsonObject{{"goal", "g"}} << QStringList{"title"};
    QTest::newRow("given status kept") << QJsonObject{{"objective", "o"}, {"status", "complete"}} << 200
                                       << QJsonObject{{"status", "complete"}} << QStringList();
    // The conversation id is not in the arguments; it comes from the options the test passes and
    // is stored in the goal beside the caller's own extra key.
    QTest::newRow("hidden keys stored as given")
        << QJsonObject{{"objective", "o"}, {"extra", 5}} << 200 << QJsonObject{{"extra", 5}, {"_conversation_id", "c1"}}
        << QStringList();
}

void TestRivodeDynamicTools::goalCreateCases()
{
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QJsonObject, expected);
    QFETCH(QStringList, absent);
    Rig rig;
    ToolInvokeOptions options;
    options.conversationId = QStringLiteral("c1");
    const ToolResult r = rig.call(QStringLiteral("CreateGoal"), args, options);
    QCOMPARE(r.status, status);
    // A refused create leaves no goal behind to examine, so the checks on replacing it by id are
    // skipped.
    if (status != 200) {
        QCOMPARE(r.errorMessage, QStringLiteral("objective is required"));
        return;
    }
    const QJsonObject goal = r.data.value(QStringLiteral("goal")).toObject();
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(goal.value(it.key()), it.value());
    for (const QString &key : absent)
        QVERIFY2(!goal.contains(key), qPrintable(key));

    // The same id replaces the goal whole; a numeric id gets a new one.
    const QString id = goal.value(QStringLiteral("id")).toString();
    // Creating again under the same id must not merge. In the row that stored extra = 5 the key
    // would survive a merge, so its absence shows that the old goal was dropped whole.
    const QJsonObject replaced = rig.call(QStringLiteral("CreateGoal"),
                                          {{QStringLiteral("objective"), QStringLiteral("again")}, {QStringLiteral("id"), id}})
                                     .data.value(QStringLiteral("goal")).toObject();
    QCOMPARE(replaced.value(QStringLiteral("id")).toString(), id);
    QVERIFY(!replaced.contains(QStringLiteral("extra")));
    // The number 7 is not taken over as text. The goal must come back with a fresh UUID, as if no
    // id had been given.
    const QJsonObject numeric = rig.call(QStringLiteral("CreateGoal"),
                                         {{QStringLiteral("objective"), QStringLiteral("n")}, {QStringLiteral("id"), 7}})
                                    .data.value(QStringLiteral("goal")).toObject();
    QVERIFY(!QUuid::fromString(numeric.value(QStringLiteral("id")).toString()).isNull());
}

void TestRivodeDynamicTools::namespaceWithEveryToolRegistered()
{
    Rig rig;
    QVERIFY(rig.ok);
    // The tools other parts of the system register, present here as stand-ins.
    const QStringList names = RivodeToolCatalog::rivodeNamespaceTools();
    QCOMPARE(names.size(), 37);
    // This schema has a title that anyObject() lacks, so the check near the end can tell
    // CreateAgent's schema from that of a plain fake.
    if (!rig.registry.contains(QStringLiteral("CreateAgent")))
        QVERIFY(rig.registry.registerTool(std::make_unique<FakeTool>(
            QStringLiteral("CreateAgent"), QJsonObject{{"type", "object"}, {"title", "agent schema"}},
            [](const QJsonObject &, const ToolExecutionContext &) { return ToolResult::success({}); })));
    // Set before the loop, which adds a fake for each name the registry does not contain yet.
    // CreateTask has to show CreateAgent's schema later, not the bare one the loop hands out.
    rig.registry.registerAlias(QStringLiteral("CreateTask"), QStringLiteral("CreateAgent"));
    for (const QString &name : names) {
        if (!rig.registry.contains(name))
            QVERIFY(rig.registry.registerTool(std::make_unique<FakeTool>(
                name, anyObject(), [](const QJsonObject &, const ToolExecutionContext &) { return ToolResult::success({}); })));
    }
    const ToolResult r = rig.call(kGet, {{QStringLiteral("namespace"), QStringLiteral("rivode")}});
    QVERIFY(r.ok);
    const QJsonObject entry = r.data.value(QStringLiteral("namespaces")).toArray().first().toObject();
    // The listing must follow the catalog's order exactly. The lookups by position further down,
    // at 18 and 26, depend on it.
    QCOMPARE(toolNamesOf(entry), names);
    QCOMPARE(entry.value(QStringLiteral("toolCount")).toInt(), 37);
    QCOMPARE(r.data.value(QStringLiteral("namespaceStatus")).toObject(), (QJsonObject{{"rivode", "ready"}}));
    for (const char *key : {"namespace", "serverName"})
        QCOMPARE(entry.value(QLatin1String(key)).toString(), QStringLiteral("rivode"));
    QCOMPARE(entry.value(QStringLiteral("needsAuth")), QJsonValue(false));
    QCOMPARE(entry.value(QStringLiteral("error")), QJsonValue(QString()));
    const QString instructions = entry.value(QStringLiteral("namespaceUseInstructions")).toString();
    // The length together with the start, one middle part and the end pins the text without
    // repeating it all. Any edit that changes its size means updating this number.
    QCOMPARE(instructions.size(), 704);
    QVERIFY(instructions.startsWith(QStringLiteral("Native first-party tools for this session (reserved namespace). ")));
    QVERIFY(instructions.contains(QStringLiteral("calling them.\n\nHere are some crucial instructions:\n- Await")));
    QVERIFY(instructions.endsWith(QStringLiteral("- TodoWrite: Use this tool to manage complex multi-step tasks.")));

    // CreateTask is listed under its own name with CreateAgent's texts.
    const QJsonObject createTask = entry.value(QStringLiteral("tools")).toArray().at(18).toObject();
    QCOMPARE(createTask.value(QStringLiteral("name")).toString(), QStringLiteral("CreateTask"));
    QCOMPARE(createTask.value(QStringLiteral("inputSchema")).toObject(),
             rig.registry.definition(QStringLiteral("CreateAgent")).inputSchema);
    // Registered goal tools describe themselves; the built-in texts are the same.
    const QJsonObject createGoal = entry.value(QStringLiteral("tools")).toArray().at(26).toObject();
    QCOMPARE(createGoal.value(QStringLiteral("description")).toString(), RivodeGoals::createDescription());
    QCOMPARE(createGoal.value(QStringLiteral("toolName")).toString(), QStringLiteral("CreateGoal"));
    QCOMPARE(createGoal.value(QStringLiteral("namespace")).toString(), QStringLiteral("rivode"));
}

void TestRivodeDynamicTools::namespaceOfAnEmptyRegistry()
{
    // The registry has no permission engine, event bus or workspace, and holds just the listing
    // tool itself, so whatever else appears in the answer comes from built-in descriptions.
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(registry.registerTool(std::make_unique<DovivuVorEveVizerOded>(nullptr, &registry)));
    const ToolResult r = registry.invoke(kGet, {{QStringLiteral("namespace"), QStringLiteral("rivode")}});
    QVERIFY(r.ok);
    const QJsonObject entry = r.data.value(QStringLiteral("namespaces")).toArray().first().toObject();
    // These three are described by the listing tool even when nobody has registered them. The
    // other names of the namespace stay out until a registry knows them.
    QCOMPARE(toolNamesOf(entry), (QStringList{"GenerateImage", "CreateGoal", "UpdateGoal"}));
    QCOMPARE(entry.value(QStringLiteral("toolCount")).toInt(), 3);
    const QJsonObject image = entry.value(QStringLiteral("tools")).toArray().first().toObject();
    QCOMPARE(image.value(QStringLiteral("inputSchema")).toObject(),
             QJsonDocument::fromJson(R"({"type":"object","required":["description"],"properties":{
                 "description":{"type":"string"},"filename":{"type":"string"},
                 "aspect_ratio":{"type":"string","enum":["1:1","4:3","3:4","16:9","9:16"]}}})")
                 .object());
    const QJsonObject update = entry.value(QStringLiteral("tools")).toArray().at(2).toObject();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and says nothing
    // of the order in which the schema was written.
    QCOMPARE(update.value(QStringLiteral("inputSchema")).toObject().keys(),
             (QStringList{"properties", "required", "type"}));
}

// An empty registered name marks a row where the lookup must fail. Otherwise it is the name under
// which the registry is asked for the definition to compare with.
void TestRivodeDynamicTools::describeRivodeTools_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("registered");
    QTest::newRow("folded name finds the tool, the name stays as asked") << "shell" << "Shell";
    QTest::newRow("registered but not listed") << "Shell" << "Shell";
    QTest::newRow("forwarding alias lists as its target") << "PiBash" << "PiBash";
    QTest::newRow("nothing knows it") << "NoSuchTool" << "";
}

void TestRivodeDynamicTools::describeRivodeTools()
{
    QFETCH(QString, asked);
    QFETCH(QString, registered);
    Rig rig;
    // The namespace is passed with blanks around it and must still be found. The error text in the
    // unknown-tool row shows it trimmed.
    const ToolResult r = rig.call(kGet, {{QStringLiteral("namespace"), QStringLiteral(" rivode ")},
                                         {QStringLiteral("toolName"), asked}});
    if (registered.isEmpty()) {
        QCOMPARE(r.status, 404);
        QCOMPARE(r.errorMessage, QStringLiteral("Unknown tool %1 in namespace rivode").arg(asked));
        return;
    }
    QVERIFY(r.ok);
    // Both name keys repeat what was asked, so "shell" comes back as "shell" even though the texts
    // belong to Shell. A caller can match the answer to its request.
    QCOMPARE(r.data.value(QStringLiteral("name")).toString(), asked);
    QCOMPARE(r.data.value(QStringLiteral("toolName")).toString(), asked);
    const ToolDefinition def = rig.registry.definition(registered);
    QCOMPARE(r.data.value(QStringLiteral("description")).toString(), def.description);
    QCOMPARE(r.data.value(QStringLiteral("inputSchema")).toObject(), def.inputSchema);
    // Pins the full set of keys, so a description cannot gain or lose a field unnoticed.
    QCOMPARE(r.data.keys(), (QStringList{"description", "inputSchema", "name", "namespace", "toolName"}));
}

void TestRivodeDynamicTools::listingShapes()
{
    Rig rig;
    const ToolResult r = rig.call(kGet, {});
    QVERIFY(r.ok);
    const QJsonArray namespaces = r.data.value(QStringLiteral("namespaces")).toArray();
    // Without an MCP manager in the rig there are just the two built-in namespaces, and their
    // order is fixed: rivode first, then the browser.
    QCOMPARE(namespaces.size(), 2);
    QCOMPARE(namespaces.at(0).toObject().value(QStringLiteral("namespace")).toString(), QStringLiteral("rivode"));
    QCOMPARE(namespaces.at(1).toObject().value(QStringLiteral("namespace")).toString(),
             QStringLiteral("zoveva-vav-izuruve"));
    // A listing of several namespaces leaves the schemas out of each tool. To get one, a caller
    // names the namespace, or the namespace and the tool.
    for (const QJsonValue &entry : namespaces) {
        for (const QJsonValue &tool : entry.toObject().value(QStringLiteral("tools")).toArray())
            QVERIFY(!tool.toObject().contains(QStringLiteral("inputSchema")));
    }
    // The alias answers the same.
    QCOMPARE(rig.call(QStringLiteral("GetDynamicTools"), {}).data, r.data);
    // One namespace without a pattern keeps every schema whole.
    const ToolResult one = rig.call(kGet, {{QStringLiteral("namespace"), QStringLiteral("zoveva-vav-izuruve")}});
    QCOMPARE(one.data.value(QStringLiteral("namespaces")).toArray().first().toObject(),
             BrowserAutomation::namespaceSnapshot());
}

// The rivodeTools column gives the expected names in listing order. An empty list means that the
// rivode namespace must be missing altogether, not listed empty.
void TestRivodeDynamicTools::listingPatterns_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("rivodeTools");
    QTest::addColumn<bool>("browserListed");
    QTest::newRow("200 characters stay whole, 201 are cut") << "Length" << QStringList{"XSearch", "CodeLineage"} << false;
    // A lone "(" does not compile as a regular expression, so it is searched for as plain text.
    // CodeLineage's description contains "Length(", and it must be the single match.
    QTest::newRow("an invalid expression matches as text") << "(" << QStringList{"CodeLineage"} << false;
    QTest::newRow("case ignored, not anchored") << "READ" << QStringList{"ReadMcpResource"} << false;
    // The pattern matches the namespace's name but none of its tools, so the entry is kept with
    // zero tools. In the rivode namespace nothing matches and the entry goes.
    QTest::newRow("a namespace's own name lists it without tools") << "zoveva" << QStringList{} << true;
    QTest::newRow("nothing matches") << "zzqqxx" << QStringList{} << false;
    // The same word without the blank finds two tools in the first row. Trimming the pattern would
    // make this row find them too.
    QTest::newRow("a leading blank is kept") << " Length" << QStringList{} << false;
}

void TestRivodeDynamicTools::listingPatterns()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, rivodeTools);
    QFETCH(bool, browserListed);
    // A bare registry keeps the real tools' texts out of the search. The patterns then meet just
    // the three fakes below and the few built-in descriptions.
    ToolRegistry registry(nullptr, nullptr, nullptr);
    QVERIFY(registry.registerTool(std::make_unique<DovivuVorEveVizerOded>(nullptr, &registry)));
    // Registers a fake tool with a chosen description. The lambda must return nothing, because
    // QVERIFY leaves the enclosing function with a plain return when it fails.
    const auto fake = [&registry](const QString &name, const QString &description) {
        auto tool = std::make_unique<FakeTool>(name, anyObject(),
                                               [](const QJsonObject &, const ToolExecutionContext &) { return ToolResult(); });
        // Wraps a FakeTool to replace its description: the definition is copied, the text swapped
        // in and the rest left alone, while calls go straight to the inner tool.
        struct Described final : ITool {
            std::unique_ptr<FakeTool> inner;
            QString text;
            ToolDefinition definition() const override
            {
                ToolDefinition d = inner->definition();
                d.description = text;
                return d;
            }
            ToolResult execute(const QJsonObject &a, const ToolExecutionContext &c) override { return inner->execute(a, c); }
        };
        auto described = std::make_unique<Described>();
        described->inner = std::move(tool);
        described->text = description;
        QVERIFY(registry.registerTool(std::move(described)));
    };
    // "Length" has 6 characters and 195 more make 201, one over the limit. Below, "Length(" has 7
    // and 193 more make exactly 200, which must stay whole.
    const QString d201 = QStringLiteral("Length") + QString(195, QLatin1Char('a'));
    const QString d200 = QStringLiteral("Length(") + QString(193, QLatin1Char('b'));
    fake(QStringLiteral("XSearch"), d201);
    fake(QStringLiteral("CodeLineage"), d200);
    fake(QStringLiteral("ReadMcpResource"), QStringLiteral("Reads"));
    const ToolResult r = registry.invoke(kGet, {{QStringLiteral("pattern"), pattern}});
    QVERIFY(r.ok);
    const QJsonObject rivode = namespaceEntry(r, QStringLiteral("rivode"));
    QCOMPARE(toolNamesOf(rivode), rivodeTools);
    // A namespace in which nothing matches is dropped from the answer, so the entry is empty
    // exactly when no tools are expected.
    QCOMPARE(rivode.isEmpty(), rivodeTools.isEmpty());
    if (!rivode.isEmpty())
        QCOMPARE(rivode.value(QStringLiteral("toolCount")).toInt(), rivodeTools.size());
    const QJsonObject browser = namespaceEntry(r, QStringLiteral("zoveva-vav-izuruve"));
    QCOMPARE(!browser.isEmpty(), browserListed);
    if (browserListed) {
        QCOMPARE(browser.value(QStringLiteral("toolCount")).toInt(), 0);
        QCOMPARE(browser.value(QStringLiteral("tools")).toArray().size(), 0);
    }
    // The status map has one key for each listed namespace. For "zoveva" that is 0 + 1 = 1, and
    // for "zzqqxx" it is 0.
    QCOMPARE(r.data.value(QStringLiteral("namespaceStatus")).toObject().size(),
             int(!rivode.isEmpty()) + int(browserListed));
    for (const QJsonValue &tool : rivode.value(QStringLiteral("tools")).toArray()) {
        const QString description = tool.toObject().value(QStringLiteral("description")).toString();
        if (tool.toObject().value(QStringLiteral("name")).toString() == QLatin1String("XSearch")) {
            // The first 200 characters are kept and "... [truncated]" adds 15, so a cut text is
            // 215 long, longer than the 201 it started with.
            QCOMPARE(description.size(), 215);
            QCOMPARE(description, d201.left(200) + QStringLiteral("... [truncated]"));
        } else if (tool.toObject().value(QStringLiteral("name")).toString() == QLatin1String("CodeLineage")) {
            QCOMPARE(description, d200);
        }
    }
}

void TestRivodeDynamicTools::patternLimits_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("status");
    // 256 is the longest pattern allowed and 257 the first one refused. Three kinds of request at
    // two lengths make six rows, because the limit must hold on each path.
    for (int length : {256, 257}) {
        const int status = length == 256 ? 200 : 400;
        QTest::addRow("listing, %d characters", length) << QJsonObject() << length << status;
        QTest::addRow("one namespace, %d characters", length) << QJsonObject{{"namespace", "rivode"}} << length << status;
        // Describing a tool does not filter by the pattern: 256 times "x" does not stop Shell from
        // being found. The length is checked all the same.
        QTest::addRow("describe, %d characters", length)
            << QJsonObject{{"namespace", "rivode"}, {"toolName", "Shell"}} << length << status;
    }
}

void TestRivodeDynamicTools::patternLimits()
{
    QFETCH(QJsonObject, args);
    QFETCH(int, length);
    QFETCH(int, status);
    Rig rig;
    // QFETCH gives the test its own copy of the arguments, so adding the pattern here does not
    // change the row's data.
    args.insert(QStringLiteral("pattern"), QString(length, QLatin1Char('x')));
    const ToolResult r = rig.call(kGet, args);
    QCOMPARE(r.status, status);
    if (status == 400)
        QCOMPARE(r.errorMessage, QStringLiteral("pattern cannot exceed 256 characters."));
}

void TestRivodeDynamicTools::namespaceAndToolChecks_data()
{
    QTest::addColumn<bool>("withMcp");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    // This request is wrong in two ways, with no namespace and a pattern of 300 characters. The
    // expected message fixes which check comes first.
    QTest::newRow("tool without namespace, before the pattern's length")
        << false << QJsonObject{{"toolName", "Shell"}, {"pattern", QString(300, 'x')}} << 400
        << "toolName requires namespace to be set.";
    // The reserved name is matched with its letter case, so "Rivode" is looked up among MCP
    // servers. Without a manager, describing a tool answers 501, while listing the same namespace
    // in the next row is a plain 404.
    QTest::newRow("other letter case is an MCP name: no manager, describe")
        << false << QJsonObject{{"namespace", "Rivode"}, {"toolName", "Shell"}} << 501 << "MCP manager unavailable.";
    QTest::newRow("other letter case is an MCP name: no manager, one namespace")
        << false << QJsonObject{{"namespace", "Rivode"}} << 404 << "Unknown namespace: Rivode";
    QTest::newRow("other letter case is an MCP name: describe")
        << true << QJsonObject{{"namespace", "Rivode"}, {"toolName", "Shell"}} << 404 << "Unknown MCP namespace: Rivode";
    QTest::newRow("other letter case is an MCP name: one namespace")
        << true << QJsonObject{{"namespace", "Rivode"}} << 404 << "Unknown namespace: Rivode";
    // Browser tool names are matched exactly. Tools of the rivode namespace are found in a folded
    // form, as "shell" is, but "Browser_Click" must not find browser_click.
    QTest::newRow("unknown browser tool")
        << false << QJsonObject{{"namespace", "zoveva-vav-izuruve"}, {"toolName", "Browser_Click"}} << 404
        << "Unknown tool Browser_Click in namespace zoveva-vav-izuruve";
}

void TestRivodeDynamicTools::namespaceAndToolChecks()
{
    QFETCH(bool, withMcp);
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QString, message);
    // Declared before the rig so that it is destroyed after it, as the registered tools may hold
    // the pointer. It has no servers, so any MCP name is unknown to it.
    McpManager mcp(nullptr);
    Rig rig(withMcp ? &mcp : nullptr);
    const ToolResult r = rig.call(kGet, args);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorMessage, message);
}

void TestRivodeDynamicTools::browserNamespace()
{
    const QJsonArray catalog = BrowserAutomation::catalog();
    QCOMPARE(catalog.size(), 16);
    QCOMPARE(BrowserAutomation::namespaceUseInstructions().size(), 1872);
    const QJsonObject snapshot = BrowserAutomation::namespaceSnapshot();
    QCOMPARE(snapshot.value(QStringLiteral("toolCount")).toInt(), 16);
    QCOMPARE(snapshot.value(QStringLiteral("needsAuth")), QJsonValue(false));
    // Whether a browser is installed depends on the machine, so the test asks first and expects
    // the matching state: "ready" with no error, or "error" with a text.
    const bool found = !BrowserAutomation::findBrowserBinary().isEmpty();
    QCOMPARE(snapshot.value(QStringLiteral("status")).toString(), found ? QStringLiteral("ready") : QStringLiteral("error"));
    QCOMPARE(snapshot.value(QStringLiteral("error")).toString().isEmpty(), found);

    const QJsonObject click = BrowserAutomation::describeTool(QStringLiteral("browser_click"));
    QCOMPARE(click.value(QStringLiteral("namespace")).toString(), QStringLiteral("zoveva-vav-izuruve"));
    QCOMPARE(click.value(QStringLiteral("toolName")).toString(), QStringLiteral("browser_click"));
    QCOMPARE(click.value(QStringLiteral("inputSchema")).toObject().value(QStringLiteral("required")).toArray(),
             (QJsonArray{"ref"}));
    // The name is not trimmed, unlike the namespace given to GetMcpTools. The failure is reported
    // inside the returned object under "error", not by an empty result.
    QCOMPARE(BrowserAutomation::describeTool(QStringLiteral(" browser_click")).value(QStringLiteral("error")).toString(),
             QStringLiteral("tool_not_found"));

    // Without a page engine no page state is made up.
    Rig rig;
    // Expected even where a browser program was found above, since the rig has no page to take a
    // snapshot of.
    ToolResult r = rig.call(kCall, {{"namespace", "zoveva-vav-izuruve"}, {"toolName", "browser_snapshot"}, {"arguments", QJsonObject()}});
    QCOMPARE(r.status, 503);
    QCOMPARE(r.errorCode, QStringLiteral("browser_unavailable"));
    // An unknown name gives 404 and not the 503 of the call before it, so the name is checked
    // before the browser's state.
    r = rig.call(kCall, {{"namespace", "zoveva-vav-izuruve"}, {"toolName", "browser_nothing"}, {"arguments", QJsonObject()}});
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorMessage, QStringLiteral("Unknown zoveva-vav-izuruve tool: browser_nothing"));
}

// An empty code means that the error code is not compared, which leaves the status as the check.
// In the rows with status 200 the test also looks at the conversation id.
void TestRivodeDynamicTools::callRivodeTools_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::newRow("arguments object") << rivodeCall("ReadTodos", {{"id_filter", "a"}}) << 200 << "";
    // The filter stands beside an empty arguments object instead of inside it. Such a call must be
    // accepted like the row above.
    QTest::newRow("arguments at the top level")
        << QJsonObject{{"namespace", "rivode"}, {"toolName", "ReadTodos"}, {"arguments", QJsonObject()}, {"id_filter", "a"}}
        << 200 << "";
    QTest::newRow("folded name") << rivodeCall("read_todos", {}) << 200 << "";
    QTest::newRow("unknown tool") << rivodeCall("NoSuchTool", {}) << 404 << "tool_not_found";
    // Refused although the inner call to ReadTodos would succeed by itself. The two rows after it
    // reach the same tool by a folded name and by an alias, so the check must work on the resolved
    // tool and not on the spelling.
    QTest::newRow("itself") << rivodeCall("CallDynamicTool", rivodeCall("ReadTodos", {})) << 403 << "tool_not_allowed";
    QTest::newRow("itself, folded") << rivodeCall("call-dynamic-tool", rivodeCall("ReadTodos", {})) << 403
                                    << "tool_not_allowed";
    QTest::newRow("itself through its forwarding alias") << rivodeCall("Mcp", rivodeCall("ReadTodos", {})) << 403
                                                         << "tool_not_allowed";
    // The outer arguments are valid and the fault lies in the nested ones: "paused" is not a
    // status UpdateGoal accepts. The nested call must go through the same schema check as a direct
    // one.
    QTest::newRow("target's schema still checked") << rivodeCall("UpdateGoal", {{"status", "paused"}}) << 400 << "";
    QTest::newRow("no namespace") << QJsonObject{{"namespace", ""}, {"toolName", "ReadTodos"}, {"arguments", QJsonObject()}}
                                  << 400 << "invalid_input";
}

void TestRivodeDynamicTools::callRivodeTools()
{
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QString, code);
    Rig rig;
    ToolInvokeOptions options;
    options.conversationId = QStringLiteral("conv-call");
    // Each row enters through the Mcp alias, so the alias is covered together with the cases. In
    // the "itself" rows both the outer and the inner name lead to the same tool.
    const ToolResult r = rig.call(QStringLiteral("Mcp"), args, options);
    QCOMPARE(r.status, status);
    if (!code.isEmpty())
        QCOMPARE(r.errorCode, code);
    // ReadTodos reports the conversation it read. Seeing "conv-call" here shows that the outer
    // options reached the nested call.
    if (status == 200)
        QCOMPARE(r.data.value(QStringLiteral("conversation_id")).toString(), QStringLiteral("conv-call"));
}

void TestRivodeDynamicTools::nestedCallKeepsTheScope()
{
    Rig rig;
    // Filled by the fake tool while it runs. Copies are taken because the context and the
    // arguments arrive as references that are not promised to outlive the call.
    ToolExecutionContext seen;
    QJsonObject seenArgs;
    QVERIFY(rig.registry.registerTool(std::make_unique<FakeTool>(
        QStringLiteral("Probe"), anyObject(), [&](const QJsonObject &args, const ToolExecutionContext &ctx) {
            seen = ctx;
            seenArgs = args;
            return ToolResult::success({});
        })));
    ToolInvokeOptions options;
    options.conversationId = QStringLiteral("conv-1");
    options.taskId = QStringLiteral("task-1");
    options.toolCallId = QStringLiteral("call-1");
    // The model's own hidden keys never stand for the run's.
    const ToolResult r = rig.call(kCall,
                                  rivodeCall(QStringLiteral("Probe"), {{"_conversation_id", "forged"},
                                                                      {"_task_id", "forged"},
                                                                      {"_host_user_approved", true},
                                                                      {"x", 1}}),
                                  options);
    QVERIFY(r.ok);
    // The three ids must equal those in the options, not the "forged" texts from the arguments.
    // The same values must also replace the hidden keys in what the tool receives.
    QCOMPARE(seen.conversationId, QStringLiteral("conv-1"));
    QCOMPARE(seen.taskId, QStringLiteral("task-1"));
    QCOMPARE(seen.toolCallId, QStringLiteral("call-1"));
    QVERIFY(!seen.userApproved);
    QCOMPARE(seenArgs.value(QStringLiteral("_conversation_id")).toString(), QStringLiteral("conv-1"));
    QCOMPARE(seenArgs.value(QStringLiteral("_task_id")).toString(), QStringLiteral("task-1"));
    // The options approve nothing, so this key has no value of the run's to take and must
    // disappear. The ordinary key x has to pass through untouched.
    QVERIFY(!seenArgs.contains(QStringLiteral("_host_user_approved")));
    QCOMPARE(seenArgs.value(QStringLiteral("x")).toInt(), 1);
}

void TestRivodeDynamicTools::nestedCallInTheConversationsWorktree()
{
    Rig rig;
    QVERIFY(rig.ok);
    const QString worktree = QDir(rig.dir.path()).filePath(QStringLiteral("wt"));
    QVERIFY(QDir().mkpath(worktree));
    // The override lives in a store shared by the whole process, not in the rig, so the test takes
    // it back at the end by setting an empty path.
    AgentModeStore::instance()->setWorkspaceOverride(QStringLiteral("conv-wt"), worktree);
    ToolInvokeOptions options;
    options.conversationId = QStringLiteral("conv-wt");
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    QVERIFY(rig.permissions.grant(QStringLiteral("network.access"), QStringLiteral("session")));
    // The path is relative, so where the file lands shows which folder the nested call used. The
    // worktree lies inside the workspace, and a write to the wrong root would still succeed, hence
    // the two checks on the file.
    const ToolResult r = rig.call(kCall, rivodeCall(QStringLiteral("Write"), {{"path", "note.txt"}, {"contents", "x"}}),
                                  options);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(QFile::exists(QDir(worktree).filePath(QStringLiteral("note.txt"))));
    QVERIFY(!QFile::exists(QDir(rig.dir.path()).filePath(QStringLiteral("note.txt"))));
    AgentModeStore::instance()->setWorkspaceOverride(QStringLiteral("conv-wt"), QString());
}

void TestRivodeDynamicTools::nestedCallPassesTheApproval_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("runs");
    QTest::newRow("the approved command") << "make test" << true;
    QTest::newRow("another command is asked for") << "make install" << false;
}

// Runner needs terminal.execute, and the options approve that permission together with the network
// access of CallDynamicTool. What differs between the rows is the command.
void TestRivodeDynamicTools::nestedCallPassesTheApproval()
{
    QFETCH(QString, command);
    QFETCH(bool, runs);
    Rig rig;
    int ran = 0;
    QVERIFY(rig.registry.registerTool(std::make_unique<FakeTool>(
        QStringLiteral("Runner"), anyObject(),
        [&](const QJsonObject &, const ToolExecutionContext &) {
            ++ran;
            return ToolResult::success({});
        },
        QStringList{QStringLiteral("terminal.execute")})));
    ToolInvokeOptions options;
    options.userApproved = true;
    options.approvedPermissions = {QStringLiteral("network.access"), QStringLiteral("terminal.execute")};
    // The approval is tied to this exact command. "make install" is refused with 403 and the tool
    // never runs, although the permission it needs is in the approved list.
    options.approvedCommand = QStringLiteral("make test");
    const ToolResult r = rig.call(kCall, rivodeCall(QStringLiteral("Runner"), {{"command", command}}), options);
    QCOMPARE(r.ok, runs);
    QCOMPARE(ran, runs ? 1 : 0);
    if (!runs)
        QCOMPARE(r.status, 403);
}

void TestRivodeDynamicTools::nestedCallTimeLeft()
{
    Rig rig;
    int ran = 0;
    // Starts at -1 so that a deadline of 0, which stands for no deadline, can be told from a tool
    // that never ran.
    qint64 nestedDeadline = -1;
    QVERIFY(rig.registry.registerTool(std::make_unique<FakeTool>(
        QStringLiteral("Probe"), anyObject(), [&](const QJsonObject &, const ToolExecutionContext &ctx) {
            ++ran;
            nestedDeadline = ctx.deadlineMs;
            return ToolResult::success({});
        })));
    // Called directly and not through the registry, so the test can put its own deadline and
    // cancel token in the context.
    RuvaviVedEdez tool(nullptr, &rig.registry);
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    const QJsonObject args = rivodeCall(QStringLiteral("Probe"), {});

    // A spent deadline ends the call; it must not turn into none.
    ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() - 1;
    ToolResult r = tool.execute(args, ctx);
    QCOMPARE(r.status, 408);
    QCOMPARE(r.errorCode, QStringLiteral("timed_out"));
    QCOMPARE(ran, 0);

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    ctx.deadlineMs = now + 5000;
    r = tool.execute(args, ctx);
    QVERIFY(r.ok);
    // The nested call must get the time that is left, not a fresh allowance. With now at 1000 the
    // outer deadline is 6000, and the nested one may lie from 1001 to 6005; the 5 ms are
    // tolerance.
    QVERIFY2(nestedDeadline > now && nestedDeadline <= ctx.deadlineMs + 5, qPrintable(QString::number(nestedDeadline - now)));

    // Without an outer deadline the nested call must have none either, so 0 has to arrive as 0.
    ctx.deadlineMs = 0;
    r = tool.execute(args, ctx);
    QVERIFY(r.ok);
    QCOMPARE(nestedDeadline, 0);

    // An already cancelled token stops the call before the target starts. The count stays at 2,
    // from the 5000 ms call and the one without a deadline.
    ctx.cancelToken->requestCancel();
    r = tool.execute(args, ctx);
    QCOMPARE(r.status, 499);
    QCOMPARE(ran, 2);
}

void TestRivodeDynamicTools::nestedCallStopped()
{
    Rig rig;
    // Set on a pool thread and read on the test's thread, so it has to be atomic.
    std::atomic_bool started{false};
    QVERIFY(rig.registry.registerTool(std::make_unique<FakeTool>(
        QStringLiteral("Waiter"), anyObject(), [&](const QJsonObject &, const ToolExecutionContext &ctx) {
            started = true;
            QElapsedTimer timer;
            timer.start();
            // Polls the token every 10 ms and gives up by itself after 20 seconds, so that a stop
            // that never arrives fails the test instead of hanging it.
            while (!ctx.isCancelled() && timer.elapsed() < 20000)
                QThread::msleep(10);
            return ctx.isCancelled() ? ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("stopped"))
                                     : ToolResult::success({});
        })));
    ToolInvokeOptions options;
    options.cancelToken = std::make_shared<CancellationToken>();
    options.timeoutMs = 0;
    // invoke() blocks until the tool returns, so it runs on another thread while this one sends
    // the stop. The lambda captures by reference, so rig and options must stay alive until the
    // future has finished.
    auto future = QtConcurrent::run([&] { return rig.registry.invoke(kCall, rivodeCall(QStringLiteral("Waiter"), {}), options); });
    // The stop is sent once the nested tool is known to be running. Sent earlier, it could be
    // caught before the target starts, which the time-left test already covers.
    QTRY_VERIFY(started.load());
    QElapsedTimer timer;
    timer.start();
    options.cancelToken->requestCancel();
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 15000);
    // Ten seconds is well under the twenty after which Waiter ends by itself, so finishing in time
    // shows that the outer token reached the nested call.
    QVERIFY(timer.elapsed() < 10000);
    // The nested tool's own 499 must come out as the result of the outer call.
    QCOMPARE(future.result().status, 499);
}

VORLEX_TEST_MAIN(TestRivodeDynamicTools)
#include "tst_rivodedynamictools.moc"
