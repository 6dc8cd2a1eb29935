#include "app/vorlexapp.h"
#include "core/app/applog.h"
#include "core/tools/rivode/rivodetools.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

VorlexApp *app()
{
    return VorlexApp::instance();
}

ToolRegistry *registry()
{
    return app()->toolRegistry();
}

RivodeToolDeps appDeps()
{
    RivodeToolDeps deps;
    deps.workspaceService = app()->workspaceService();
    deps.eventBus = app()->eventBus();
    deps.pendingWrites = app()->pendingWrites();
    deps.fileOperations = app()->fileOperations();
    deps.lspManager = app()->lspManager();
    deps.shellSessions = app()->shellSessions();
    deps.taskManager = app()->taskManager();
    deps.permissionEngine = app()->permissionEngine();
    deps.settings = app()->settings();
    deps.mcpManager = app()->mcpManager();
    deps.codebaseIndex = app()->codebaseIndex();
    deps.toolRegistry = app()->toolRegistry();
    deps.gitService = app()->gitService();
    deps.agentSessions = app()->agentSessions();
    deps.sessionManager = app()->sessionManager();
    return deps;
}

// Every agent-protocol name in the order of its registration: the twenty
// catalogue tools, the parity tools, then the two MCP tools.
const QStringList &rivodeOrder()
{
    static const QStringList order{
        "Read", "Write", "StrReplace", "ApplyPatch", "Delete", "Glob", "Ls", "Grep", "ReadLints", "Shell", "Await",
        "TodoWrite", "SwitchMode", "AskQuestion", "Task", "WebSearch", "WebFetch", "SemanticSearch", "EditNotebook",
        "CreatePlan",
        // parity tools
        "ReadTodos", "ApplyAgentDiff", "Mcp", "Fetch", "PiRead", "PiWrite", "PiEdit", "PiBash", "PiGrep", "PiFind",
        "PiLs", "MiniSweAgentBash", "AwaitShell", "WriteShellStdin", "ListMcpResources", "ReadMcpResource",
        "FetchMcpResource", "McpAuth", "CreateAgent", "GetAgentStatus", "StopAgent", "ReadAgentTranscript",
        "SendToTask", "SendToAgent", "Adopt", "CommunicateUpdate", "UpdateCurrentStep", "SendFinalSummary",
        "SendToUser", "SendMessage", "CreateGoal", "UpdateGoal", "SearchConversations", "ConnectScm",
        "GenerateImage", "GenerateVideo", "XSearch", "CodeLineage", "RecordScreen", "SetActiveBranch",
        "BlameByFilePath",
        // MCP tools
        "GetMcpTools", "CallDynamicTool"};
    return order;
}

// The second names that list as their target and run under its name.
const QHash<QString, QString> &forwardingTargets()
{
    static const QHash<QString, QString> targets{
        {"Mcp", "CallDynamicTool"},   {"Fetch", "WebFetch"},
        {"PiRead", "Read"},           {"PiWrite", "Write"},
        {"PiEdit", "StrReplace"},     {"PiBash", "Shell"},
        {"PiGrep", "Grep"},           {"PiFind", "Glob"},
        {"PiLs", "Ls"},               {"MiniSweAgentBash", "Shell"},
        {"AwaitShell", "Await"},      {"FetchMcpResource", "ReadMcpResource"},
        {"SendToAgent", "SendToTask"}, {"UpdateCurrentStep", "CommunicateUpdate"},
    };
    return targets;
}

constexpr ToolEffects kNone;
constexpr ToolEffects kWrites{ToolEffect::WritesFiles};
constexpr ToolEffects kRuns{ToolEffect::RunsCommands};

// What each tool declares it does besides reading. A tool registered without
// a row here fails the table: its effects must be stated, not assumed.
const QHash<QString, ToolEffects> &declaredEffects()
{
    static const QHash<QString, ToolEffects> effects{
        {"fs.list", kNone},
        {"fs.read", kNone},
        {"fs.write", kWrites},
        {"fs.create", kWrites},
        {"fs.mkdir", kWrites},
        {"fs.rename", kWrites},
        {"fs.copy", kWrites},
        {"fs.move", kWrites},
        {"fs.delete", kWrites},
        {"fs.stat", kNone},
        {"fs.tree", kNone},
        {"fs.glob", kNone},
        {"fs.read_range", kNone},
        {"fs.write_atomic", kWrites},
        {"fs.apply_patch", kWrites},
        {"fs.replace_text", kWrites},
        {"search.grep", kNone},
        {"search.files", kNone},
        {"lsp.diagnostics", kNone},
        {"lsp.hover", kNone},
        {"lsp.definition", kNone},
        {"lsp.references", kNone},
        {"lsp.document_symbols", kNone},
        {"lsp.workspace_symbols", kNone},
        {"terminal.execute", kRuns},
        {"git.status", kNone},
        {"git.log", kNone},
        {"git.diff", kNone},
        {"git.stage", kWrites},
        {"git.commit", kWrites | ToolEffect::RunsCommands},
        {"git.push", ToolEffect::RunsCommands | ToolEffect::ReachesNetwork},
        {"ComputerUse", kRuns},
        {"Read", kNone},
        {"Write", kWrites},
        {"StrReplace", kWrites},
        {"ApplyPatch", kWrites},
        {"Delete", kWrites},
        {"Glob", kNone},
        {"Ls", kNone},
        {"Grep", kNone},
        {"ReadLints", kNone},
        {"Shell", kRuns},
        {"Await", kNone},
        {"TodoWrite", kNone},
        {"SwitchMode", kNone},
        {"AskQuestion", kNone},
        {"SemanticSearch", kNone},
        {"EditNotebook", kWrites},
        {"CreatePlan", kWrites},
        {"ReadTodos", kNone},
        {"ApplyAgentDiff", kWrites},
        {"WriteShellStdin", kRuns},
        {"Adopt", kWrites},
        {"CommunicateUpdate", kNone},
        {"SendFinalSummary", kNone},
        {"SendToUser", kNone},
        {"SendMessage", kNone},
        {"WebSearch", ToolEffect::ReachesNetwork},
        {"WebFetch", ToolEffect::ReachesNetwork},
        {"XSearch", ToolEffect::ReachesNetwork},
        {"GenerateImage", kWrites | ToolEffect::ReachesNetwork},
        {"GenerateVideo", kNone},
        {"RecordScreen", kNone},
        {"CodeLineage", kNone},
        {"BlameByFilePath", kNone},
        {"SetActiveBranch", kNone},
        {"ConnectScm", kNone},
        {"SearchConversations", kNone},
        {"Task", kWrites | ToolEffect::RunsCommands | ToolEffect::ReachesNetwork},
        {"CreateAgent", kWrites | ToolEffect::RunsCommands | ToolEffect::ReachesNetwork},
        {"SendToTask", kWrites | ToolEffect::RunsCommands | ToolEffect::ReachesNetwork},
        {"GetAgentStatus", kNone},
        {"StopAgent", kNone},
        {"ReadAgentTranscript", kNone},
        {"GetMcpTools", kNone},
        // Judged by the tool each call runs, not by its own definition.
        {"CallDynamicTool", kNone},
        {"ListMcpResources", ToolEffect::ReachesNetwork},
        {"ReadMcpResource", ToolEffect::ReachesNetwork},
        {"McpAuth", ToolEffect::ReachesNetwork},
        {"CreateGoal", kNone},
        {"UpdateGoal", kNone},
    };
    return effects;
}

QString effectsText(ToolEffects effects)
{
    QStringList parts;
    if (effects.testFlag(ToolEffect::WritesFiles))
        parts << QStringLiteral("writes");
    if (effects.testFlag(ToolEffect::RunsCommands))
        parts << QStringLiteral("runs");
    if (effects.testFlag(ToolEffect::ReachesNetwork))
        parts << QStringLiteral("network");
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QLatin1Char('+'));
}

QStringList effectProblems()
{
    QStringList problems;
    for (const QString &name : registry()->canonicalToolNames()) {
        const ToolEffects actual = registry()->definition(name).effects;
        ToolEffects expected;
        if (forwardingTargets().contains(name)) {
            const QString target = forwardingTargets().value(name);
            expected = registry()->contains(target) ? registry()->definition(target).effects : kNone;
        } else if (declaredEffects().contains(name)) {
            expected = declaredEffects().value(name);
        } else {
            problems << QStringLiteral("%1 has no row (declares %2)").arg(name, effectsText(actual));
            continue;
        }
        if (actual != expected)
            problems << QStringLiteral("%1 declares %2, expected %3").arg(name, effectsText(actual), effectsText(expected));
    }
    return problems;
}

QStringList warnings;

void recordWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings << message;
}

} // namespace

class TestToolRegistration final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void builtinNamesRegistered();
    void secondRegistrationRefusesEachInOrder();
    void nullRegistryRegistersNothing();
    void forwardingNamesListAsTarget();
    void forwardingNamesRunTheirTarget_data();
    void forwardingNamesRunTheirTarget();
    void aliasesResolve();
    void everyToolDeclaresItsEffects();
};

void TestToolRegistration::initTestCase()
{
    app()->setHeadless(true);
}

void TestToolRegistration::builtinNamesRegistered()
{
    const QStringList dotted{"fs.list",        "fs.read",         "fs.write",         "fs.create",  "fs.mkdir",
                             "fs.rename",      "fs.copy",         "fs.move",          "fs.delete",  "fs.stat",
                             "fs.tree",        "fs.glob",         "fs.read_range",    "fs.write_atomic",
                             "fs.apply_patch", "fs.replace_text", "search.grep",     "search.files",
                             "lsp.diagnostics", "lsp.hover",      "lsp.definition",   "lsp.references",
                             "lsp.document_symbols", "lsp.workspace_symbols", "terminal.execute", "git.status",
                             "git.log",        "git.diff",        "git.stage",        "git.commit", "git.push"};
    for (const QString &name : dotted)
        QVERIFY2(registry()->canonicalToolNames().contains(name), qPrintable(name));
    QVERIFY(registry()->canonicalToolNames().contains(QStringLiteral("ComputerUse")));
    for (const QString &name : {QStringLiteral("Read"), QStringLiteral("Glob"), QStringLiteral("Ls"),
                                QStringLiteral("Grep"), QStringLiteral("ReadLints")})
        QVERIFY2(registry()->canonicalToolNames().contains(name), qPrintable(name));
    // Every agent-protocol name that is registered is one the order knows.
    for (const QString &name : registry()->canonicalToolNames()) {
        if (!name.contains(QLatin1Char('.')) && name != QLatin1String("ComputerUse"))
            QVERIFY2(rivodeOrder().contains(name), qPrintable(name + QStringLiteral(" is not in the order")));
    }
}

void TestToolRegistration::secondRegistrationRefusesEachInOrder()
{
    // A second registration adds nothing: every tool is refused and logged,
    // one after the other, which shows the order they were registered in.
    QStringList rejected;
    const QRegularExpression line(QStringLiteral("Rejected duplicate tool registration: (.+)$"));
    const QMetaObject::Connection connection =
        connect(AppLog::instance(), &AppLog::lineAppended, this, [&](const QString &channel, const QString &text) {
            const QRegularExpressionMatch match = line.match(text);
            if (channel == QLatin1String("log") && match.hasMatch())
                rejected << match.captured(1);
        });
    const QStringList namesBefore = registry()->toolNames();
    QHash<QString, const ITool *> before;
    for (const QString &name : namesBefore)
        before.insert(name, registry()->find(name).get());

    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordWarnings);
    registerRivodeTools(registry(), appDeps());
    qInstallMessageHandler(previous);
    disconnect(connection);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));

    QStringList expected;
    for (const QString &name : rivodeOrder()) {
        if (registry()->canonicalToolNames().contains(name))
            expected << name;
    }
    QVERIFY(expected.size() >= 3);
    QCOMPARE(rejected, expected);

    QStringList namesAfter = registry()->toolNames();
    QStringList sortedBefore = namesBefore;
    sortedBefore.sort();
    namesAfter.sort();
    QCOMPARE(namesAfter, sortedBefore);
    for (const QString &name : namesBefore)
        QCOMPARE(registry()->find(name).get(), before.value(name));
}

void TestToolRegistration::nullRegistryRegistersNothing()
{
    registerRivodeTools(nullptr, appDeps());
    registerRivodeParityTools(nullptr, appDeps());
    QVERIFY(registry()->contains(QStringLiteral("Read")));
}

void TestToolRegistration::forwardingNamesListAsTarget()
{
    for (auto it = forwardingTargets().cbegin(); it != forwardingTargets().cend(); ++it) {
        QVERIFY2(registry()->canonicalToolNames().contains(it.key()), qPrintable(it.key()));
        const ToolDefinition alias = registry()->definition(it.key());
        QCOMPARE(alias.name, it.key());
        if (!registry()->contains(it.value()))
            continue;
        const ToolDefinition target = registry()->definition(it.value());
        QCOMPARE(alias.inputSchema, target.inputSchema);
        QCOMPARE(alias.requiredPermissions, target.requiredPermissions);
        QCOMPARE(effectsText(alias.effects), effectsText(target.effects));
    }
}

void TestToolRegistration::forwardingNamesRunTheirTarget_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("PiRead reads") << "PiRead" << QJsonObject{{"path", "a.txt"}} << "content" << "     1|hello";
    QTest::newRow("PiLs lists") << "PiLs" << QJsonObject{{"target_directory", "."}} << "result_for_model" << "a.txt";
    QTest::newRow("PiFind finds") << "PiFind" << QJsonObject{{"glob_pattern", "*.txt"}} << "matches" << "a.txt";
}

void TestToolRegistration::forwardingNamesRunTheirTarget()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, args);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("a.txt")), "hello\n");
    QVERIFY(app()->workspaceService()->open(dir.path()).ok);
    app()->permissionEngine()->grant(QStringLiteral("fs.read"), QStringLiteral("session"));
    const ToolResult r = registry()->invoke(name, args);
    app()->workspaceService()->close();
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonValue value = r.data.value(key);
    if (value.isArray())
        QCOMPARE(value.toArray().first().toObject().value("path").toString(), expected);
    else if (key == QLatin1String("content"))
        QCOMPARE(value.toString(), expected);
    else
        QVERIFY2(value.toString().contains(expected), qPrintable(value.toString()));
}

void TestToolRegistration::aliasesResolve()
{
    // Names registered as aliases of another tool resolve to that very tool.
    const QList<QPair<QString, QString>> aliases{{"GetDynamicTools", "GetMcpTools"},
                                                 {"CreateTask", "CreateAgent"},
                                                 {"create-agent", "CreateAgent"}};
    for (const auto &[alias, target] : aliases) {
        QCOMPARE(registry()->contains(alias), registry()->contains(target));
        if (!registry()->contains(target))
            continue;
        QCOMPARE(registry()->find(alias).get(), registry()->find(target).get());
        QVERIFY(!registry()->canonicalToolNames().contains(alias));
    }
    // A folded spelling finds a tool too.
    QCOMPARE(registry()->find(QStringLiteral("read")).get(), registry()->find(QStringLiteral("Read")).get());
    QCOMPARE(registry()->find(QStringLiteral("pi_ls")).get(), registry()->find(QStringLiteral("PiLs")).get());
}

void TestToolRegistration::everyToolDeclaresItsEffects()
{
    const QStringList problems = effectProblems();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));

    // The table catches a tool that nobody listed.
    class Unlisted final : public ITool {
    public:
        ToolDefinition definition() const override
        {
            ToolDefinition def;
            def.name = QStringLiteral("UnlistedProbe");
            return def;
        }
        ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override { return {}; }
    };
    QVERIFY(registry()->registerTool(std::make_unique<Unlisted>()));
    const QStringList caught = effectProblems();
    QVERIFY(registry()->unregisterTool(QStringLiteral("UnlistedProbe")));
    QCOMPARE(caught, QStringList{QStringLiteral("UnlistedProbe has no row (declares none)")});
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestToolRegistration)
#include "tst_toolregistration.moc"
