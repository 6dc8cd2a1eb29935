/*
 * Drives an AgentEngine through whole runs and checks each outcome from the finished signal, the
 * event bus history, the files left on disk and the requests a fake model provider recorded.
 * Scripted runs take their tool calls from a JSON plan, one step per model turn plus a closing
 * turn; cloud runs take queued answers in order, or park the reply in held until the test calls
 * it. Runs advance on the event loop, so after start() a test normally has to wait with a QTRY
 * macro before looking at results. The arguments of finished are task id, success flag, result
 * object and error message. The mode store, the preferences and the work pool are shared beyond
 * one test, which is why conversation ids differ and some state is put back.
 */
#include "core/agent/texttoolcalls.h"
#include "core/app/asyncwork.h"
#include "core/chat/agentmodestore.h"
#include "core/context/contextwatcher.h"
#include "core/hooks/hooksservice.h"
#include "core/settings/appsettings.h"
#include "core/tools/fs/fsedittools.h"
#include "core/tools/fs/fswriteatomictool.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

using namespace AgentTest;

namespace {

// Adds three fake tools and input builders to the shared fixture. The Grep tool captures this, so
// a Fixture has to stay where it was built and must outlive any Grep call still running.
struct Fixture : AgentFixture<> {
    Fixture()
    {
        const QJsonObject schema = fileSchema();
        registry.registerTool(std::make_unique<FakeTool>(QStringLiteral("Write"), schema, writeFile));
        registry.registerTool(std::make_unique<FakeTool>(QStringLiteral("Read"), schema, readFile));
        registry.registerTool(std::make_unique<FakeTool>(QStringLiteral("Grep"), schema,
                                                         [this](const QJsonObject &, const ToolExecutionContext &ctx) {
                                                             // Tells the test that the tool body has been
                                                             // entered. Cancelling before this point would
                                                             // exercise an earlier phase than the running one.
                                                             toolStarted.store(true);
                                                             // Until cancelled, or the test gave up.
                                                             const QDeadlineTimer deadline(30000);
                                                             while (!ctx.isCancelled() && !deadline.hasExpired())
                                                                 QThread::msleep(2);
                                                             // The cancel test expects the message "Agent
                                                             // cancelled" in finished, not this lower-case text,
                                                             // so the engine's own outcome has to win over what a
                                                             // cancelled tool returns.
                                                             return ToolResult::fail(499, QStringLiteral("cancelled"),
                                                                                     QStringLiteral("cancelled"));
                                                         }));
    }

    // Static so that a test can register a further tool with the same schema. No list of required
    // properties is passed, and a plan step with an empty input, as used for Grep, still reaches
    // its tool.
    static QJsonObject fileSchema()
    {
        return ToolJsonSchema::objectSchema(
            {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("path"))},
             {QStringLiteral("contents"), ToolJsonSchema::stringProp(QStringLiteral("contents"))}});
    }

    // Takes the plan as JSON array text. Text that does not parse, or whose top level is not an
    // array, yields an empty plan instead of an error here, so a typo in a test's plan shows up
    // only in how the run behaves.
    QJsonObject scripted(const QByteArray &plan) const
    {
        return {{QStringLiteral("provider"), QStringLiteral("scripted")},
                {QStringLiteral("prompt"), QStringLiteral("do it")},
                {QStringLiteral("plan"), QJsonDocument::fromJson(plan).array()}};
    }

    QJsonObject cloud(const QString &prompt = QStringLiteral("hello")) const
    {
        return {{QStringLiteral("provider"), QStringLiteral("vorlex")}, {QStringLiteral("prompt"), prompt}};
    }

    // Lists the run's event types in the order the bus history returns them. The prefix filter
    // drops events that other components publish for the same task, such as those of the file
    // tools, so a test can compare the whole sequence exactly.
    QStringList typesOf(const QString &taskId) const
    {
        QStringList out;
        for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
            if (e.taskId == taskId && e.type.startsWith(QLatin1String("agent.")))
                out.append(e.type);
        }
        return out;
    }

    // Atomic because the tool body sets it from a worker while the test thread polls it between
    // turns of the event loop.
    std::atomic<bool> toolStarted{false};
};

} // namespace

// Qt Test runs the private slots in declaration order and pairs a slot with its _data twin by
// name. A function with rows is called once per row, so every row gets a new Fixture.
class TestAgentEngine : public QObject {
    Q_OBJECT
private slots:
    void runsOpenWithContextAndModeReminder();
    void validateInput_data();
    void validateInput();
    void scriptedRunWritesAndReads();
    void sessionEndHookGetsTheAnswer();
    void scriptedToolFailureEndsRun();
    void modelTracesWhenTraceModeIsOn();
    void modeBlockReachesNoTool();
    void modeHoldsTheFileTools_data();
    void modeHoldsTheFileTools();
    void failureLadder_data();
    void failureLadder();
    void inputOverflowLadder();
    void stepLimit();
    void textToolCallsAreRun_data();
    void textToolCallsAreRun();
    void cancelInEveryPhase_data();
    void cancelInEveryPhase();
    void secondStartIsRefusedWithoutEndingTheRun();
    void cloudRunContinuesAfterToolFailure();
    void modeGrantsEndWithTheRun();
    void workspaceRootMustBeKnown();
    void historyIsPackedIntoFirstMessages();
};

// An empty code means the input is accepted. The other rows name the error code that validation
// must report.
void TestAgentEngine::validateInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("code");
    // Spaces and mixed case around the provider name must not get it past the check: " OpenAI " is
    // matched like "openai".
    QTest::newRow("openai refused") << QByteArray(R"({"provider":" OpenAI "})") << "byok_removed";
    QTest::newRow("scripted needs plan") << QByteArray(R"({"provider":"SCRIPTED"})") << "plan_required";
    QTest::newRow("scripted with plan and no prompt") << QByteArray(R"({"provider":"scripted","plan":[{"tool":"Read"}]})")
                                                      << "";
    QTest::newRow("cloud without settings") << QByteArray(R"({"prompt":"hi"})") << "auth_required";
    // A prompt of two spaces counts as no prompt at all.
    QTest::newRow("cloud without prompt") << QByteArray(R"({"provider":"vorlex","prompt":"  "})") << "prompt_required";
    // The plan alone would pass, as the row two above shows, so the refusal can come only from the
    // root.
    QTest::newRow("foreign workspace root") << QByteArray(R"({"provider":"scripted","plan":[{"tool":"Read"}],"workspace_root":"/"})")
                                            << "workspace_root_not_allowed";
}

void TestAgentEngine::validateInput()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, code);
    Fixture f;
    QString gotCode;
    QString message;
    const bool ok = f.engine.validateInput(QJsonDocument::fromJson(input).object(), &gotCode, &message);
    // Success and an empty code go together: an accepted input must leave gotCode untouched, and a
    // refused one must fill it.
    QCOMPARE(ok, code.isEmpty());
    QCOMPARE(gotCode, code);
}

void TestAgentEngine::scriptedRunWritesAndReads()
{
    Fixture f;
    QVERIFY(f.ok);
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("t1"),
                   f.scripted(R"([{"tool":"Write","input":{"path":"note.txt","contents":"hello"}},
                                  {"tool":"Read","input":{"path":"note.txt"}}])"));
    // start() returns while the run is still pending, so the run is registered before any of its
    // steps has finished.
    QVERIFY(f.engine.isRunning(QStringLiteral("t1")));
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).toString(), QStringLiteral("t1"));
    QVERIFY(finished.first().at(1).toBool());
    QVERIFY(!f.engine.isRunning(QStringLiteral("t1")));

    QFile written(QDir(f.dir.path()).filePath(QStringLiteral("note.txt")));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("hello"));

    const QJsonObject result = finished.first().at(2).toJsonObject();
    QCOMPARE(result.value(QStringLiteral("final")).toString(), QStringLiteral("Scripted plan completed (2 steps)."));
    // Two plan steps take two turns, and a third turn gives the closing answer: 2 + 1 = 3. The
    // steps array counts tool calls only and stays at 2.
    QCOMPARE(result.value(QStringLiteral("iterations")).toInt(), 3);
    const QJsonArray steps = result.value(QStringLiteral("steps")).toArray();
    QCOMPARE(steps.size(), 2);
    QCOMPARE(steps.at(1).toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("content")).toString(),
             QStringLiteral("hello"));

    // Each tool turn gives iteration, model, tool_planned, two tool_finished and context_usage.
    // The closing turn has only iteration and model before completed. The comparison is exact, so
    // adding, dropping or moving an agent event in the engine means changing this list.
    const QStringList expected{"agent.started",       "agent.context_usage", "agent.context_usage", "agent.iteration",
                               "agent.model",         "agent.tool_planned",  "agent.tool_finished", "agent.tool_finished",
                               "agent.context_usage", "agent.iteration",     "agent.model",         "agent.tool_planned",
                               "agent.tool_finished", "agent.tool_finished", "agent.context_usage", "agent.iteration",
                               "agent.model",         "agent.completed"};
    QCOMPARE(f.typesOf(QStringLiteral("t1")), expected);
    const QList<QJsonObject> finishedTools = f.payloadsOf(QStringLiteral("t1"), QStringLiteral("agent.tool_finished"));
    // Both entries belong to the Write step, since every tool finishes twice on the bus: first an
    // early notice for the UI, marked ui_early, then the full one, which lacks the key altogether.
    // Index 2 would be the early notice of Read.
    QVERIFY(finishedTools.at(0).value(QStringLiteral("ui_early")).toBool());
    QVERIFY(!finishedTools.at(1).contains(QStringLiteral("ui_early")));
    // The plan has no _task_id argument; the engine adds it to the arguments of the call.
    const QJsonObject planned = f.payloadsOf(QStringLiteral("t1"), QStringLiteral("agent.tool_planned")).first();
    QCOMPARE(planned.value(QStringLiteral("arguments")).toObject().value(QStringLiteral("_task_id")).toString(),
             QStringLiteral("t1"));
    QCOMPARE(f.payloadsOf(QStringLiteral("t1"), QStringLiteral("agent.started")).first().value(QStringLiteral("plan_steps")).toInt(),
             2);
}

// A sessionEnd command set in the user's hooks file is handed the run's answer.
void TestAgentEngine::sessionEndHookGetsTheAnswer()
{
    const QString hooksPath = QDir::homePath() + QStringLiteral("/.vorlex/hooks.json");
    QVERIFY(QDir().mkpath(QFileInfo(hooksPath).absolutePath()));
    // Removes the hooks file on every way out, including the early return of a failed check, so
    // that the command does not run for later tests.
    const auto removeHooks = qScopeGuard([&] { QFile::remove(hooksPath); });
    QTemporaryDir outDir;
    QVERIFY(outDir.isValid());
    const QString out = outDir.filePath(QStringLiteral("ended.json"));
    {
        QFile file(hooksPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The hook gets its payload on standard input, so cat copies exactly what was handed over
        // into a file the test can read.
        const QJsonArray entries{QJsonObject{{QStringLiteral("command"), QStringLiteral("cat > '%1'").arg(out)}}};
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("hooks"),
                                              QJsonObject{{QStringLiteral("sessionEnd"), entries}}}})
                       .toJson());
    }
    // Outlives the engine and the pool task that runs the command.
    HooksService hooks(nullptr);
    QSignalSpy loaded(&hooks, &HooksService::reloaded);
    // Loading is asynchronous: the run may start only after reloaded has arrived, or the engine
    // could reach the end of the session with no hook known.
    hooks.reload();
    QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
    // Locals are destroyed in reverse order: first the fixture with its engine, then this guard
    // drains the pool, then the service goes, and last the output directory. Moving this line
    // above the service would let a command still running outlive it.
    const auto waitForPool = qScopeGuard([] { AsyncWork::pool()->waitForDone(30000); });

    Fixture f;
    QVERIFY(f.ok);
    f.engine.setHooksService(&hooks);
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("t1"),
                   f.scripted(R"([{"tool":"Write","input":{"path":"note.txt","contents":"hello"}}])"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(finished.first().at(1).toBool());
    // The command writes as it reads: wait for the whole payload.
    const auto ended = [&] {
        QFile file(out);
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!ended().isEmpty(), 10000);
    const QJsonObject payload = ended();
    QCOMPARE(payload.value(QStringLiteral("hook_event_name")).toString(), QStringLiteral("sessionEnd"));
    QCOMPARE(payload.value(QStringLiteral("task_id")).toString(), QStringLiteral("t1"));
    QVERIFY(payload.value(QStringLiteral("ok")).toBool());
    // The text has no singular form: one step still reads "1 steps".
    QCOMPARE(payload.value(QStringLiteral("final")).toString(), QStringLiteral("Scripted plan completed (1 steps)."));
}

void TestAgentEngine::modelTracesWhenTraceModeIsOn()
{
    AppSettings settings;
    settings.setPreference(QStringLiteral("local_trace_mode"), true);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/traces");
    // Traces from earlier runs would spoil the exact file count below.
    QDir(folder).removeRecursively();
    Fixture f;
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    // The slash in the task id is deliberate: it cannot stand in a file name, and the trace names
    // must carry it as "trace_1".
    f.engine.start(QStringLiteral("trace/1"), f.scripted(R"([{"tool":"Write","input":{"path":"t.txt","contents":"x"}}])"));
    QTRY_COMPARE(finished.size(), 1);
    // Switched off ahead of the checks, because a failing QCOMPARE returns at once and would leave
    // tracing on for the tests that follow.
    settings.setPreference(QStringLiteral("local_trace_mode"), false);

    const QFileInfoList traces = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    // One trace per model response: the turn that asks for Write and the closing turn.
    QCOMPARE(traces.size(), 2);
    // The mask 0x0077 covers the read, write and execute bits of group and others in
    // QFileDevice::Permissions. The result must be empty, so only the owner can open the folder,
    // and the same goes for each trace.
    QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
    for (const QFileInfo &trace : traces) {
        QVERIFY2(trace.fileName().contains(QLatin1String("-trace_1-model")), qPrintable(trace.fileName()));
        QCOMPARE(trace.permissions() & 0x0077, QFileDevice::Permissions());
    }
    // Both responses land in the same second: neither trace overwrites the other.
    QList<int> toolCalls;
    for (const QFileInfo &trace : traces) {
        QFile file(trace.absoluteFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical. It is also
        // complete: a new field in the trace has to be added here.
        QCOMPARE(json.keys(), (QStringList{"content", "error", "finish_reason", "iteration", "ok", "tool_calls"}));
        toolCalls << json.value(QStringLiteral("tool_calls")).toInt();
    }
    // File name order need not follow response order, so the counts are sorted before comparing: 1
    // for the Write turn and 0 for the closing one give {0, 1}.
    std::sort(toolCalls.begin(), toolCalls.end());
    QCOMPARE(toolCalls, (QList<int>{0, 1}));
}

void TestAgentEngine::scriptedToolFailureEndsRun()
{
    Fixture f;
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    // A failing step ends a scripted run, and the tool's own message and code become those of the
    // run. A cloud run differs: there the failure goes back to the model, as
    // cloudRunContinuesAfterToolFailure checks.
    f.engine.start(QStringLiteral("t2"), f.scripted(R"([{"tool":"Read","input":{"path":"missing.txt"}},{"tool":"Read"}])"));
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(!finished.first().at(1).toBool());
    QCOMPARE(finished.first().at(3).toString(), QStringLiteral("No such file"));
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(), QStringLiteral("not_found"));
    QCOMPARE(f.typesOf(QStringLiteral("t2")).last(), QStringLiteral("agent.failed"));
}

void TestAgentEngine::modeBlockReachesNoTool()
{
    Fixture f;
    const QString conversation = QStringLiteral("conv-plan");
    // The path sits one level deeper, inside an "arguments" wrapper. The mode check has to find
    // src/x.cpp there too, or the call would slip through as one without a path.
    QJsonObject input = f.scripted(R"([{"tool":"Write","input":{"arguments":{"path":"src/x.cpp","contents":"x"}}}])");
    input.insert(QStringLiteral("conversation_id"), conversation);
    input.insert(QStringLiteral("mode"), QStringLiteral("plan"));
    // Write is on the allow list, so the refusal must come from the mode and not from the list.
    input.insert(QStringLiteral("allowed_tools"), QJsonArray{QStringLiteral("Write")});
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("t3"), input);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("mode_blocked"));
    QVERIFY(!QFile::exists(QDir(f.dir.path()).filePath(QStringLiteral("src/x.cpp"))));
    // The mode given in the input is also stored for the conversation, even though the run itself
    // failed.
    QCOMPARE(AgentModeStore::instance()->mode(conversation), QStringLiteral("plan"));
}

void TestAgentEngine::modeHoldsTheFileTools_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("step");
    QTest::addColumn<bool>("blocked");
    // Here the target path is inside an array, not at the top level of the input as in the other
    // two tools, so the mode check needs to look into each patch.
    const QByteArray patch = R"({"tool":"fs.apply_patch","input":{"patches":[{"path":"src/b.cpp","old_text":"old","new_text":"new"}]}})";
    QTest::newRow("plan: atomic write of source")
        << "plan" << QByteArray(R"({"tool":"fs.write_atomic","input":{"path":"src/b.cpp","content":"new"}})") << true;
    QTest::newRow("plan: replace in source")
        << "plan" << QByteArray(R"({"tool":"fs.replace_text","input":{"path":"src/b.cpp","old_text":"old","new_text":"new"}})")
        << true;
    QTest::newRow("plan: patch of source") << "plan" << patch << true;
    QTest::newRow("ask: patch of source") << "ask" << patch << true;
    // Together with the next row this shows the difference between the modes: ask refuses a
    // markdown write, plan lets it through but still refuses source files.
    QTest::newRow("ask: atomic write of markdown")
        << "ask" << QByteArray(R"({"tool":"fs.write_atomic","input":{"path":"notes.md","content":"new"}})") << true;
    QTest::newRow("plan: atomic write of markdown")
        << "plan" << QByteArray(R"({"tool":"fs.write_atomic","input":{"path":"notes.md","content":"new"}})") << false;
    QTest::newRow("agent: patch of source") << "agent" << patch << false;
}

void TestAgentEngine::modeHoldsTheFileTools()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, step);
    QFETCH(bool, blocked);
    Fixture f;
    QVERIFY(f.ok);
    // The real file tools are used here in place of fakes, because the check depends on how each
    // one lays out its paths.
    f.registry.registerTool(std::make_unique<FsWriteAtomicTool>(&f.workspace, &f.bus));
    f.registry.registerTool(std::make_unique<FsReplaceTextTool>(&f.workspace, &f.bus, nullptr));
    f.registry.registerTool(std::make_unique<FsApplyPatchTool>(&f.workspace, &f.bus));
    const QDir root(f.dir.path());
    QVERIFY(root.mkpath(QStringLiteral("src")));
    QFile source(root.filePath(QStringLiteral("src/b.cpp")));
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.write("old\n");
    source.close();

    // Modes are kept per conversation in a shared store, so the row's name goes into the id and no
    // row sees the mode of another.
    const QString conversation = QStringLiteral("conv-mode-") + QString::fromLatin1(QTest::currentDataTag());
    // With the write permission already granted, a blocked row can be blocked only by its mode,
    // and an allowed row does not stop at a permission check.
    QVERIFY(f.permissions.grantForConversation(QStringLiteral("fs.write"), conversation));
    const QJsonObject parsed = QJsonDocument::fromJson(step).object();
    QJsonObject input = f.scripted("[" + step + "]");
    input.insert(QStringLiteral("conversation_id"), conversation);
    input.insert(QStringLiteral("mode"), mode);
    input.insert(QStringLiteral("allowed_tools"), QJsonArray{parsed.value(QStringLiteral("tool"))});
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("m1"), input);
    QTRY_COMPARE(finished.size(), 1);
    const QString code = finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString();
    // A successful result has no error_code, and a missing value converts to an empty string.
    QCOMPARE(code, blocked ? QStringLiteral("mode_blocked") : QString());
    QCOMPARE(finished.first().at(1).toBool(), !blocked);
    QVERIFY(source.open(QIODevice::ReadOnly));
    // The source must be unchanged if the call was blocked or aimed at notes.md, and changed
    // otherwise. For "agent: patch of source" both conditions are false, so a file still holding
    // "old" fails the row.
    QCOMPARE(source.readAll() == "old\n", blocked || step.contains("notes.md"));
    QCOMPARE(QFile::exists(root.filePath(QStringLiteral("notes.md"))), !blocked && step.contains("notes.md"));
}

// Each row queues the answers of the model, in order, and lists the reasons of the continuation
// events they must cause. codeOrFinal is the final text when ok is true and the error code when it
// is not.
void TestAgentEngine::failureLadder_data()
{
    QTest::addColumn<QList<ModelResponse>>("answers");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("codeOrFinal");
    QTest::addColumn<QStringList>("reasons");

    QTest::newRow("plain failure has fallbacks") << QList<ModelResponse>{failure({}, {})} << false << "model_error"
                                                 << QStringList();
    // An output limit is recognised in two ways: by the finish reason "length" in the first answer
    // and by the wording of the error in the second. Both lead to a retry, and the third answer
    // ends the run.
    QTest::newRow("length twice then answer")
        << QList<ModelResponse>{failure("x", "", "length"), failure("x", "max tokens hit"), answer("done")} << true
        << "done" << QStringList{"output_token_limit", "output_token_limit"};
    // Only two retries are granted: answers one and two each cause a continuation, and the third
    // fails the run without one. Hence three answers but two reasons.
    QTest::newRow("length three times fails")
        << QList<ModelResponse>{failure("", "Output token limit"), failure("", "output token"),
                                failure("", "output token")}
        << false << "model_error" << QStringList{"output_token_limit", "output_token_limit"};
    // Blank text such as " " counts as empty. All four answers are announced as empty_response,
    // yet only three further requests follow, and the run then ends as a success with an empty
    // final text.
    QTest::newRow("empty answers retried then the turn ends")
        << QList<ModelResponse>{answer(""), answer(" "), answer(""), answer("")} << true << ""
        << QStringList{"empty_response", "empty_response", "empty_response", "empty_response"};
    // The answer counts as finished, so the call attached to it is dropped and its text becomes
    // the result.
    QTest::newRow("finished answer with calls runs none")
        << QList<ModelResponse>{[] {
               ModelResponse r = answer("bye");
               r.toolCalls.append(ModelToolCall{QStringLiteral("c"), QStringLiteral("Write"), {}});
               return r;
           }()}
        << true << "bye" << QStringList();
}

void TestAgentEngine::failureLadder()
{
    QFETCH(QList<ModelResponse>, answers);
    QFETCH(bool, ok);
    QFETCH(QString, codeOrFinal);
    QFETCH(QStringList, reasons);
    Fixture f;
    for (const ModelResponse &r : answers)
        f.provider->answers.push_back(r);
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("L"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(1).toBool(), ok);
    const QJsonObject result = finished.first().at(2).toJsonObject();
    QCOMPARE(result.value(ok ? QStringLiteral("final") : QStringLiteral("error_code")).toString(), codeOrFinal);
    QStringList got;
    for (const QJsonObject &p : f.payloadsOf(QStringLiteral("L"), QStringLiteral("agent.continuation")))
        got.append(p.value(QStringLiteral("reason")).toString());
    QCOMPARE(got, reasons);
    // Every queued answer was asked for and no request was made beyond them, which pins the number
    // of retries.
    QCOMPARE(f.provider->requests.size(), size_t(answers.size()));
    QVERIFY(f.typesOf(QStringLiteral("L")).filter(QStringLiteral("agent.tool_planned")).isEmpty());
}

// An input that is too long is recognised from the error text regardless of case. Four such
// answers give continuations numbered 1 to 4, after which the run fails with context_length and
// keeps the provider's wording as its message.
void TestAgentEngine::inputOverflowLadder()
{
    Fixture f;
    for (int i = 0; i < 4; ++i)
        f.provider->answers.push_back(failure({}, QStringLiteral("The PROMPT IS TOO LONG")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("O"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("context_length"));
    QCOMPARE(finished.first().at(3).toString(), QStringLiteral("The PROMPT IS TOO LONG"));
    QList<int> retries;
    for (const QJsonObject &p : f.payloadsOf(QStringLiteral("O"), QStringLiteral("agent.continuation"))) {
        QCOMPARE(p.value(QStringLiteral("reason")).toString(), QStringLiteral("input_token_limit"));
        retries.append(p.value(QStringLiteral("retries")).toInt());
    }
    QCOMPARE(retries, (QList<int>{1, 2, 3, 4}));
}

void TestAgentEngine::stepLimit()
{
    Fixture f;
    QJsonObject input = f.scripted(R"([{"tool":"Read","input":{"path":"a"}}])");
    // The file has to exist, though empty: a failed Read would end the scripted run with not_found
    // before the limit is reached.
    QFile a(QDir(f.dir.path()).filePath(QStringLiteral("a")));
    QVERIFY(a.open(QIODevice::WriteOnly));
    a.close();
    // Zero is raised to one, as maxSteps=1 in the message shows. The single turn goes to the Read
    // step, whose result is kept, and no turn is left for the closing answer.
    input.insert(QStringLiteral("max_iterations"), 0);
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("S"), input);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("max_iterations"));
    QCOMPARE(finished.first().at(3).toString(),
             QStringLiteral("Reached maximum number of steps before turn ended (possible looping?) maxSteps=1"));
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("steps")).toArray().size(), 1);
}

void TestAgentEngine::textToolCallsAreRun_data()
{
    QTest::addColumn<QString>("prose");
    QTest::newRow("in a short answer") << QStringLiteral("Saving.");
    // Long enough to be scanned on a worker: the calls found are the same.
    QTest::newRow("in a long answer, scanned on a worker")
        << QString(QStringLiteral("Saving the file now.\n\n\n\n").repeated(int(AgentEngine::kTextScanOffThreadChars / 20))
                   + QStringLiteral("Saving."));
}

void TestAgentEngine::textToolCallsAreRun()
{
    QFETCH(QString, prose);
    Fixture f;
    // Entities are decoded exactly once: "&amp;lt;" becomes "&lt;" in the file. Decoding twice
    // would write "<" and alter the contents the model asked for.
    ModelResponse written = answer(prose + QStringLiteral("\n<invoke name=\"Write\"><parameter name=\"path\">t.txt"
                                                  "</parameter><parameter name=\"contents\">a &amp;lt; b</parameter></invoke>"));
    f.provider->answers.push_back(written);
    f.provider->answers.push_back(answer(QStringLiteral("All done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("abcdefghij"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    QFile file(QDir(f.dir.path()).filePath(QStringLiteral("t.txt")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("a &lt; b"));
    // The second request carries the assistant call and its tool result.
    const ModelRequest &second = f.provider->requests.at(1);
    // A call written as text has no id from the provider, so one is made from the first eight
    // characters of the task id and the call's index: "abcdefghij" and 0 give text_abcdefgh_0. The
    // tool result must carry the same id, or the model could not match the two.
    QCOMPARE(second.messages.at(second.messages.size() - 2).toolCalls.first().id, QStringLiteral("text_abcdefgh_0"));
    QCOMPARE(second.messages.last().role, QStringLiteral("tool"));
    QCOMPARE(second.messages.last().toolCallId, QStringLiteral("text_abcdefgh_0"));
    QCOMPARE(second.stepIndex, 1);
    // The answer's text without the call, its blank lines closed up.
    QCOMPARE(second.messages.at(second.messages.size() - 2).content, TextToolCalls::extract(written.text).text);
    QVERIFY(!second.messages.at(second.messages.size() - 2).content.contains(QLatin1String("\n\n\n")));
}

void TestAgentEngine::cancelInEveryPhase_data()
{
    QTest::addColumn<QString>("phase");
    QTest::newRow("preparing") << "preparing";
    QTest::newRow("ready") << "ready";
    QTest::newRow("awaiting model") << "awaiting_model";
    QTest::newRow("scanning a long answer for tool calls written as text") << "scanning";
    // Work stuck on a slow disk or host holds every worker: the scan waits its turn, the cancel does not.
    QTest::newRow("long answer's scan queued behind a full work pool") << "scan_queued";
    QTest::newRow("running tools") << "running_tools";
}

void TestAgentEngine::cancelInEveryPhase()
{
    QFETCH(QString, phase);
    Fixture f;
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    const QString id = QStringLiteral("C");
    std::atomic<bool> poolFree{false};
    // Declared after the fixture and the flag, so it runs before either is destroyed. The blockers
    // hold a reference to poolFree, and a scan may still be queued; both must be done before those
    // objects go.
    const auto freePool = qScopeGuard([&poolFree] {
        poolFree.store(true);
        AsyncWork::pool()->waitForDone(30000);
    });
    // In this branch and the next, cancel follows start with no turn of the event loop between
    // them, so the run is stopped before it has asked for a model response.
    if (phase == QLatin1String("preparing")) {
        f.engine.start(id, f.cloud());
        QVERIFY(f.engine.isRunning(id));
        f.engine.cancel(id);
    } else if (phase == QLatin1String("ready")) {
        f.engine.start(id, f.scripted(R"([{"tool":"Read"}])"));
        f.engine.cancel(id);
    } else if (phase == QLatin1String("scanning") || phase == QLatin1String("scan_queued")) {
        f.provider->holdAll = true;
        f.engine.start(id, f.cloud());
        // The blockers go in only once the reply is held, so they can delay just the work that
        // follows the answer.
        QTRY_VERIFY_WITH_TIMEOUT(bool(f.provider->held), 10000);
        // The phase test sits in the loop condition, so plain "scanning" adds no blockers.
        // Otherwise one goes in per thread the pool may use, leaving none for the scan.
        for (int i = 0; phase == QLatin1String("scan_queued") && i < AsyncWork::pool()->maxThreadCount(); ++i) {
            AsyncWork::pool()->start([&poolFree] {
                const QDeadlineTimer deadline(30000);
                while (!poolFree.load() && !deadline.hasExpired())
                    QThread::msleep(2);
            });
        }
        auto done = std::move(f.provider->held);
        // The GUI thread is back before the scan has ended.
        done(answer(QString(AgentEngine::kTextScanOffThreadChars, QLatin1Char('a'))));
        QCOMPARE(finished.size(), 0);
        QVERIFY(f.typesOf(id).filter(QStringLiteral("agent.model")).isEmpty());
        f.engine.cancel(id);
    } else if (phase == QLatin1String("awaiting_model")) {
        f.provider->holdAll = true;
        f.engine.start(id, f.cloud());
        QTRY_VERIFY_WITH_TIMEOUT(bool(f.provider->held), 10000);
        f.engine.cancel(id);
        // The cancel has to reach the provider as well, once and with the run's id, so that the
        // pending request is dropped there.
        QCOMPARE(f.provider->cancelledRuns, QStringList{id});
    } else {
        f.engine.start(id, f.scripted(R"([{"tool":"Grep","input":{}}])"));
        QTRY_VERIFY_WITH_TIMEOUT(f.toolStarted.load(), 10000);
        f.engine.cancel(id);
    }
    // For "scan_queued" the blockers still hold the pool at this point, as it is freed only on
    // leaving the function. A cancel that waited for the scan would run into this timeout.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(finished.first().at(3).toString(), QStringLiteral("Agent cancelled"));
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("cancelled"));
    QCOMPARE(f.typesOf(id).last(), QStringLiteral("agent.cancelled"));
    if (phase == QLatin1String("preparing") || phase == QLatin1String("ready"))
        QVERIFY(f.provider->requests.empty() && f.typesOf(id).filter(QStringLiteral("agent.model")).isEmpty());
    QVERIFY(!f.engine.isRunning(id));
    // Cancelling a run that has already ended must do nothing: finished stays at one emission.
    f.engine.cancel(id);
    QCOMPARE(finished.size(), 1);
}

void TestAgentEngine::secondStartIsRefusedWithoutEndingTheRun()
{
    Fixture f;
    f.provider->holdAll = true;
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("D"), f.cloud());
    // ignoreMessage covers one warning and fails the test if that warning does not come, so it
    // also proves the refusal. It is set again before the third start, which comes once the model
    // request is pending, while this one comes right after the first start.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("agent_already_running")));
    f.engine.start(QStringLiteral("D"), f.cloud());
    QTRY_VERIFY(bool(f.provider->held));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("agent_already_running")));
    f.engine.start(QStringLiteral("D"), f.cloud());
    // Lets anything queued be delivered, so that a late finished signal or second request would
    // show up in the checks below.
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 0);
    QVERIFY(f.engine.isRunning(QStringLiteral("D")));
    QCOMPARE(f.provider->requests.size(), size_t(1));
    auto done = std::move(f.provider->held);
    done(answer(QStringLiteral("finally")));
    // No wait is needed: a short answer is handled inside the callback, and the run has ended when
    // the call returns.
    QCOMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
}

void TestAgentEngine::workspaceRootMustBeKnown()
{
    Fixture f;
    QTemporaryDir elsewhere;
    QJsonObject input = f.scripted(R"([{"tool":"Read"}])");
    input.insert(QStringLiteral("conversation_id"), QStringLiteral("conv-root"));
    input.insert(QStringLiteral("workspace_root"), elsewhere.path());
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("W"), input);
    // The refusal is reported from within start(), before any turn of the event loop, so a caller
    // must be connected to finished beforehand.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("workspace_root_not_allowed"));
    // A refused root must not be remembered, or later runs of this conversation would pick it up.
    QVERIFY(AgentModeStore::instance()->workspaceOverride(QStringLiteral("conv-root")).isEmpty());

    // The same input passes once it names the workspace's own root, so the root was the only
    // obstacle. The message pointer may be null.
    input.insert(QStringLiteral("workspace_root"), f.workspace.root());
    QString code;
    QVERIFY(f.engine.validateInput(input, &code, nullptr));
}

void TestAgentEngine::runsOpenWithContextAndModeReminder()
{
    Fixture f;
    const QString conversation = QStringLiteral("conv-context");
    // Set in the store and not in the input, so the run has to look up the mode from its
    // conversation id.
    AgentModeStore::instance()->setMode(conversation, QStringLiteral("plan"));
    QVERIFY(f.engine.contextWatcher());
    QVERIFY(!f.engine.contextWatcher()->watchedPaths().isEmpty());
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    // Starts one run and returns its request by value, since the next run appends to the
    // provider's list and could move the elements.
    const auto run = [&](const QString &taskId) -> ModelRequest {
        f.provider->answers.push_back(answer(QStringLiteral("ok")));
        QJsonObject input = f.cloud(QStringLiteral("explain the parser"));
        input.insert(QStringLiteral("conversation_id"), conversation);
        const qsizetype before = f.provider->requests.size();
        f.engine.start(taskId, input);
        // The QTRY macros leave the enclosing function with a plain return, which a lambda
        // returning ModelRequest cannot have. The inner void lambda gives them a place to return
        // from.
        [&] { QTRY_COMPARE(f.provider->requests.size(), before + 1); }();
        return f.provider->requests.back();
    };

    const ModelRequest first = run(QStringLiteral("C1"));
    const QString turn = first.messages.last().content;
    QVERIFY(turn.startsWith(QLatin1String("<system_reminder>\nLANGUAGE LOCK")));
    QVERIFY(turn.contains(AgentModeStore::instance()->systemReminder(conversation).trimmed()));
    QVERIFY(turn.contains(QLatin1String("Explanation / how-to request detected.")));
    QVERIFY(turn.contains(QLatin1String("<user_info>")));
    QVERIFY(turn.contains(QLatin1String("<project_layout>")));
    // The first run of a conversation carries the full context, so there is no note about a
    // shortened one.
    QVERIFY(!turn.contains(QLatin1String("<context_note")));
    QCOMPARE(first.agentEnv.value(QLatin1String("project_folder")).toString(), f.workspace.root());
    // The spy counts over all runs, so the expected size grows 1, 2, 3. Each wait makes sure that
    // one run is over before the next begins.
    QTRY_COMPARE(finished.size(), 1);

    // The next run of the conversation is compact, until the context changes.
    QVERIFY(run(QStringLiteral("C2")).messages.last().content.contains(QLatin1String("<context_note density=\"compact\">")));
    QTRY_COMPARE(finished.size(), 2);
    // The spy must exist before the file is written, or a quick notification could be missed.
    QSignalSpy changed(f.engine.contextWatcher(), &ContextWatcher::contextChanged);
    QFile agents(QDir(f.workspace.root()).filePath(QStringLiteral("AGENTS.md")));
    QVERIFY(agents.open(QIODevice::WriteOnly));
    agents.write("Prefer small commits.\n");
    agents.close();
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000);
    // The change undoes the compact form: the third run again has the full context, now with the
    // text of the new AGENTS.md.
    const QString third = run(QStringLiteral("C3")).messages.last().content;
    QVERIFY(!third.contains(QLatin1String("<context_note")));
    QVERIFY(third.contains(QLatin1String("Prefer small commits.")));
    QTRY_COMPARE(finished.size(), 3);
    // Puts the conversation back to agent mode, since the store outlives this test.
    AgentModeStore::instance()->setMode(conversation, QStringLiteral("agent"));
}

void TestAgentEngine::historyIsPackedIntoFirstMessages()
{
    Fixture f;
    f.provider->answers.push_back(answer(QStringLiteral("ok")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    QJsonObject input = f.cloud(QStringLiteral("question"));
    input.insert(QStringLiteral("system"), QStringLiteral("You are a test."));
    f.engine.start(QStringLiteral("H"), input);
    QTRY_COMPARE(finished.size(), 1);
    const ModelRequest &first = f.provider->requests.front();
    // With no earlier turns there are just two messages: the system text passed in the input, and
    // a user message that ends with the prompt in its user_query block. The context goes ahead of
    // the prompt inside that same message.
    QCOMPARE(first.messages.size(), 2);
    QCOMPARE(first.messages.first().role, QStringLiteral("system"));
    QCOMPARE(first.messages.first().content, QStringLiteral("You are a test."));
    QVERIFY(first.messages.last().content.endsWith(QLatin1String("<user_query>\nquestion\n</user_query>")));
    QCOMPARE(first.runId, QStringLiteral("H"));
    QCOMPARE(f.payloadsOf(QStringLiteral("H"), QStringLiteral("agent.started")).first().value(QStringLiteral("message_count")).toInt(),
             2);
}

void TestAgentEngine::cloudRunContinuesAfterToolFailure()
{
    Fixture f;
    // The path names no file, so the tool fails. The run goes on, and the second request must end
    // with a tool message holding the error, from which the model forms its answer.
    f.provider->answers.push_back(toolCall(QStringLiteral("Read"), {{QStringLiteral("path"), QStringLiteral("nope")}}));
    f.provider->answers.push_back(answer(QStringLiteral("It does not exist.")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("F"), f.cloud());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("final")).toString(),
             QStringLiteral("It does not exist."));
    const ModelMessage &toolMessage = f.provider->requests.at(1).messages.last();
    QCOMPARE(toolMessage.role, QStringLiteral("tool"));
    QVERIFY(toolMessage.content.contains(QLatin1String("No such file")));
}

void TestAgentEngine::modeGrantsEndWithTheRun()
{
    Fixture f;
    AppSettings settings;
    settings.setAgentPermissionMode(QStringLiteral("allow_all"));
    // A second engine is built because this test needs one working with these settings. It shares
    // the fixture's bus, registry and permissions and is declared after the fixture, so it is
    // destroyed before the objects it points to.
    AgentEngine engine(&f.bus, &f.registry, nullptr, &settings, &f.permissions);
    engine.setWorkspace(&f.workspace);
    f.registry.registerTool(std::make_unique<FakeTool>(
        QStringLiteral("Guarded"), Fixture::fileSchema(),
        [](const QJsonObject &, const ToolExecutionContext &) { return ToolResult::success({}); },
        QStringList{QStringLiteral("terminal.execute")}));
    const PermissionScope scope{QString(), QStringLiteral("G")};
    // Without this check, a grant that was already there would make the later ones meaningless.
    QVERIFY(!f.permissions.check(QStringLiteral("terminal.execute"), scope).allowed);

    QJsonObject input = f.scripted(R"([{"tool":"Guarded"}])");
    input.insert(QStringLiteral("allowed_tools"), QJsonArray{QStringLiteral("Guarded")});
    QSignalSpy finished(&engine, &AgentEngine::finished);
    engine.start(QStringLiteral("G"), input);
    // The grant is in place as soon as start() returns, before the tool has run. It holds only for
    // the scope with task G: the same question without a scope is still answered with no.
    QVERIFY(f.permissions.check(QStringLiteral("terminal.execute"), scope).allowed);
    QVERIFY(!f.permissions.check(QStringLiteral("terminal.execute")).allowed);
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    // The grant has to be gone once the run has ended, or a later run with the same task id would
    // inherit it.
    QVERIFY(!f.permissions.check(QStringLiteral("terminal.execute"), scope).allowed);
}

// The Q_OBJECT class is defined in this source file and not in a header, so the moc output is
// included below, after the class it refers to.
VORLEX_TEST_MAIN(TestAgentEngine)
#include "tst_agentengine.moc"
