/*
 * Runs scripted tool steps through a real agent engine and checks what the conversation tools
 * leave behind: the conversation's mode, its to-dos, plan files and restored workspace files. A
 * test builds a Fixture, starts the engine with a JSON plan, waits on the event loop for a
 * permission ask or the finished signal, then reads the outcome from event payloads and stores.
 * The mode, to-do and checkpoint stores are process-wide singletons, so the first two are cleared
 * before each test and the checkpoint tests use unique conversation ids. A plan confirmation, and
 * a mode switch without the auto-approve preference, hold the run until the test answers.
 */
#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/settings/appsettings.h"
#include "core/tools/rivode/rivodeadopttool.h"
#include "core/tools/rivode/rivodecreateplantool.h"
#include "core/tools/rivode/rivodemessagetools.h"
#include "core/tools/rivode/rivodeswitchmodetool.h"
#include "core/tools/rivode/rivodetodotools.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QUuid>

using namespace AgentTest;

namespace {

// An engine run over the real conversation tools.
struct Fixture : AgentFixture<> {
    // The tools receive pointers to members of the base fixture, which is constructed before this
    // body runs. A tool has to be registered here and also listed in run()'s allowed_tools to take
    // part in these tests.
    Fixture()
    {
        registry.registerTool(std::make_unique<RivodeTodoWriteTool>());
        registry.registerTool(std::make_unique<RivodeSwitchModeTool>(&permissions));
        registry.registerTool(std::make_unique<RivodeCreatePlanTool>(&workspace));
        registry.registerTool(std::make_unique<AdoptTool>(&workspace));
        registry.registerTool(makeSendToUserTool(&bus));
        // The user allowed file writes for the session; mode asks stay asks.
        permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    }

    // Builds the engine input for a scripted run. The plan must be a JSON array of steps; text
    // that does not parse, or a bare object, gives an empty array and so a run with no steps.
    QJsonObject run(const QString &conversation, const QString &mode, const QByteArray &plan) const
    {
        QJsonObject input{{QStringLiteral("provider"), QStringLiteral("scripted")},
                          {QStringLiteral("prompt"), QStringLiteral("go")},
                          {QStringLiteral("conversation_id"), conversation},
                          {QStringLiteral("plan"), QJsonDocument::fromJson(plan).array()},
                          {QStringLiteral("allowed_tools"),
                           QJsonArray{QStringLiteral("TodoWrite"), QStringLiteral("SwitchMode"),
                                      QStringLiteral("CreatePlan"), QStringLiteral("Adopt"),
                                      QStringLiteral("SendToUser")}}};
        // An empty mode leaves the key out altogether, so the run falls back to whatever mode
        // applies to the conversation rather than being given an empty name.
        if (!mode.isEmpty())
            input.insert(QStringLiteral("mode"), mode);
        return input;
    }

    // Answers the one pending ask, which must be for `permission`.
    bool answer(const QString &permission, bool allowed)
    {
        const QList<PermissionAsk> asks = permissions.pendingAsks();
        // Insisting on exactly one ask means an unexpected extra prompt fails the test instead of
        // being answered by mistake. This holds for file writes too: they are granted in the
        // constructor and should not add an ask.
        if (asks.size() != 1 || asks.first().permission != permission)
            return false;
        QString code;
        QString message;
        return permissions.resolveAsk(asks.first().id, allowed, &code, &message);
    }
};

// Returns the payload of the latest finished call of the given tool, since later matches overwrite
// earlier ones. With two SwitchMode steps, it gives the first result after the first answer and
// the second once the run is over. The object is empty when the tool has not finished.
QJsonObject lastFinished(const Fixture &f, const QString &tool)
{
    QJsonObject out;
    for (const QJsonObject &payload : f.payloadsOf(QStringLiteral("agent.tool_finished"))) {
        if (payload.value(QStringLiteral("tool")).toString() == tool)
            out = payload;
    }
    return out;
}

} // namespace

// QtTest pairs a slot with the _data slot of the same name and runs it once per row.
class TestRivodeConversationEngine : public QObject {
    Q_OBJECT
private slots:
    void init();
    void switchAskedApprovedAndRejected();
    void switchWithoutAskWhenPreferred();
    void planConfirmedOrRejected_data();
    void planConfirmedOrRejected();
    void modePolicy_data();
    void modePolicy();
    void adoptStaysInItsConversation_data();
    void adoptStaysInItsConversation();

private:
    // Replaced by init(), so a test must set its preferences after that point, as
    // switchWithoutAskWhenPreferred() does.
    std::unique_ptr<AppSettings> m_settings;
};

// QtTest calls this before every test function and every data row. Without it, the fixed
// conversation ids such as eng-plan would carry their mode and to-dos from one row into the next.
void TestRivodeConversationEngine::init()
{
    AgentModeStore::instance()->clearAll();
    TodoStore::instance()->clearAll();
    m_settings = std::make_unique<AppSettings>();
    // One test turns this preference on; setting it back here keeps the others waiting for an ask
    // whatever the order they run in.
    m_settings->setPreference(QStringLiteral("auto_approve_mode_transitions"), false);
}

void TestRivodeConversationEngine::switchAskedApprovedAndRejected()
{
    Fixture f;
    QVERIFY(f.ok);
    const QString conversation = QStringLiteral("eng-switch");
    // The spy is connected before start() so that no finished signal can be missed.
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("sw"),
                   f.run(conversation, QString(),
                         R"([{"tool":"SwitchMode","input":{"target_mode_id":"plan","explanation":"think first"}},
                             {"tool":"SwitchMode","input":{"target_mode_id":"debug","explanation":"trace it"}}])"));

    // The run pauses at the first switch, and the second ask can only appear once this one is
    // answered. Each ask is therefore awaited and answered in turn.
    QTRY_COMPARE_WITH_TIMEOUT(f.permissions.pendingAsks().size(), 1, 10000);
    QVERIFY(f.answer(QStringLiteral("agent.switch_mode"), true));
    QTRY_COMPARE_WITH_TIMEOUT(AgentModeStore::instance()->mode(conversation), QStringLiteral("plan"), 10000);
    const QJsonObject approved = lastFinished(f, QStringLiteral("SwitchMode"));
    QVERIFY(approved.value(QStringLiteral("ok")).toBool());
    QCOMPARE(approved.value(QStringLiteral("data")).toObject().value(QStringLiteral("target_mode_id")).toString(),
             QStringLiteral("plan"));

    QTRY_COMPARE_WITH_TIMEOUT(f.permissions.pendingAsks().size(), 1, 10000);
    QVERIFY(f.answer(QStringLiteral("agent.switch_mode"), false));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    // A refused switch is a failed step but not a failed run: the second argument of finished is
    // still true, and the mode stays at plan, where the approved switch left it.
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(AgentModeStore::instance()->mode(conversation), QStringLiteral("plan"));
    const QJsonObject rejected = lastFinished(f, QStringLiteral("SwitchMode"));
    QCOMPARE(rejected.value(QStringLiteral("error_code")).toString(), QStringLiteral("mode_switch_rejected"));
    // The rejected switch to debug must leave nothing on disk either.
    QVERIFY(!QFileInfo::exists(QDir(f.dir.path()).filePath(QStringLiteral(".vorlex/debug"))));
}

void TestRivodeConversationEngine::switchWithoutAskWhenPreferred()
{
    Fixture f;
    QVERIFY(f.ok);
    m_settings->setPreference(QStringLiteral("auto_approve_mode_transitions"), true);
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("sw2"), f.run(QStringLiteral("eng-auto"), QString(),
                                                R"([{"tool":"SwitchMode","input":{"target_mode_id":"chat"}}])"));
    // Nobody answers an ask in this test, so a run that did ask would never finish and would time
    // out here.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    // The result object is printed on failure, as the bare flag would not show why the run failed.
    QVERIFY2(finished.first().at(1).toBool(), QJsonDocument(finished.first().at(2).toJsonObject()).toJson().constData());
    QVERIFY(f.permissions.pendingAsks().isEmpty());
    // The requested id chat is stored as ask, so the store is compared with the mapped name, not
    // with the input.
    QCOMPARE(AgentModeStore::instance()->mode(QStringLiteral("eng-auto")), QStringLiteral("ask"));
}

void TestRivodeConversationEngine::planConfirmedOrRejected_data()
{
    // Both rows begin with the same CreatePlan step; only the answer differs, and with it the mode
    // expected afterwards.
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("modeAfter");
    QTest::newRow("confirmed: agent mode") << true << QStringLiteral("agent");
    QTest::newRow("rejected: plan mode stays") << false << QStringLiteral("plan");
}

void TestRivodeConversationEngine::planConfirmedOrRejected()
{
    QFETCH(bool, confirmed);
    QFETCH(QString, modeAfter);
    Fixture f;
    QVERIFY(f.ok);
    const QString conversation = QStringLiteral("eng-plan");
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("pl"),
                   f.run(conversation, QString(),
                         R"([{"tool":"CreatePlan","input":{"plan":"# Ship it\nSteps","todos":[
                              {"id":"1","content":"Write"},{"id":"2","content":"Test"}]}}])"));
    QTRY_VERIFY_WITH_TIMEOUT(!f.permissions.pendingAsks().isEmpty(), 10000);
    // Copied before answering, because the pending list changes once the ask is resolved, while
    // the path is still needed at the end.
    const PermissionAsk ask = f.permissions.pendingAsks().first();
    QCOMPARE(ask.context.value(QStringLiteral("interaction")).toString(), QStringLiteral("plan_confirm"));
    const QString path = ask.context.value(QStringLiteral("path")).toString();
    // The file name starts with the plan's heading, with the space turned into a dash: "# Ship it"
    // gives Ship-it-. Only the prefix is compared, since more follows it.
    QVERIFY(path.startsWith(QLatin1String(".vorlex/plans/Ship-it-")));
    QVERIFY(QFileInfo::exists(QDir(f.dir.path()).filePath(path)));
    // The file, plan mode and both to-dos must already be in place while the question is still
    // open, so the answer decides only how the conversation goes on.
    QCOMPARE(AgentModeStore::instance()->mode(conversation), QStringLiteral("plan"));
    QCOMPARE(TodoStore::instance()->todos(conversation).size(), 2);

    QVERIFY(f.answer(QStringLiteral("agent.plan_confirm"), confirmed));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(finished.first().at(1).toBool());
    QCOMPARE(AgentModeStore::instance()->mode(conversation), modeAfter);
    // Either answer yields exactly one continuation event, which carries the reason and the same
    // plan path the ask showed.
    const QList<QJsonObject> continuation = f.payloadsOf(QStringLiteral("agent.continuation"));
    QCOMPARE(continuation.size(), 1);
    QCOMPARE(continuation.first().value(QStringLiteral("reason")).toString(),
             confirmed ? QStringLiteral("plan_confirmed") : QStringLiteral("plan_rejected"));
    QCOMPARE(continuation.first().value(QStringLiteral("path")).toString(), path);
}

// What each mode lets through, judged by what the tools declare.
void TestRivodeConversationEngine::modePolicy_data()
{
    // A plain literal such as "plan" can fill a QString column because QtTest turns it into a
    // QString. The step column needs a real QByteArray, or the row's type would not match.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("step");
    QTest::addColumn<bool>("blocked");
    const QByteArray plan = R"({"tool":"CreatePlan","input":{"plan":"# P"}})";
    const QByteArray adopt = R"({"tool":"Adopt","input":{"checkpoint_id":"@CP"}})";
    QTest::newRow("plan mode: a plan passes") << "plan" << plan << false;
    QTest::newRow("plan mode: Adopt, whose files it cannot see, is refused") << "plan" << adopt << true;
    // The extra path shows that an input field cannot talk the mode policy into letting Adopt
    // through.
    QTest::newRow("plan mode: Adopt naming a markdown path is still refused")
        << "plan" << QByteArray(R"({"tool":"Adopt","input":{"checkpoint_id":"@CP","path":"notes.md"}})") << true;
    QTest::newRow("ask mode: a plan is refused") << "ask" << plan << true;
    QTest::newRow("ask mode: Adopt is refused") << "ask" << adopt << true;
    QTest::newRow("ask mode: to-dos pass")
        << "ask" << QByteArray(R"({"tool":"TodoWrite","input":{"todos":[{"id":"a","content":"A","status":"pending"},
                                                                        {"id":"b","content":"B","status":"pending"}]}})")
        << false;
    QTest::newRow("plan mode: a message to the user passes")
        << "plan" << QByteArray(R"({"tool":"SendToUser","input":{"message":"hi"}})") << false;
    QTest::newRow("agent mode: Adopt runs") << "agent" << adopt << false;
}

void TestRivodeConversationEngine::modePolicy()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, step);
    QFETCH(bool, blocked);
    Fixture f;
    QVERIFY(f.ok);
    // Each row its own conversation: the checkpoint store outlives the row's workspace.
    const QString conversation = QStringLiteral("eng-policy-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A checkpoint of an earlier turn that Adopt would undo.
    const QString file = QDir(f.dir.path()).filePath(QStringLiteral("src/code.cpp"));
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    {
        // The inner scope closes the file, which flushes the bytes to disk before the checkpoint
        // captures them.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("before");
    }
    AgentCheckpointStore *checkpoints = AgentCheckpointStore::instance();
    const QString earlierTurn = conversation + QStringLiteral("-earlier");
    const QString earlier = checkpoints->beginTurn(conversation, earlierTurn);
    // The capture has to come before the file is overwritten: it is what lets Adopt bring back
    // "before".
    checkpoints->capturePath(conversation, &f.workspace, QStringLiteral("src/code.cpp"), earlierTurn);
    checkpoints->finishTurn(earlier);
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("after");
    }
    // What the turn's change left, as the agent's file tools record it.
    const QByteArray left("after");
    checkpoints->noteChange(conversation, checkpoints->checkpoint(earlier).files.constFirst().absolutePath, &left);

    // The run starts a checkpoint of its own: Adopt names the earlier one.
    step.replace("@CP", earlier.toUtf8());
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("mp"), f.run(conversation, mode, "[" + step + "]"));
    // A plan that got through waits for the user; the answer is not the point here.
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 1 || !f.permissions.pendingAsks().isEmpty(), 10000);
    // Not finished means the run is waiting on an ask, and in these rows that must be the plan
    // confirmation.
    if (finished.isEmpty()) {
        QVERIFY(f.answer(QStringLiteral("agent.plan_confirm"), false));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    }
    const QString code = finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString();
    // Both directions are checked: a blocked row must fail with mode_blocked, and a passing row
    // must succeed without it, so a failure for another reason does not count as blocked.
    QCOMPARE(code == QLatin1String("mode_blocked"), blocked);
    QCOMPARE(finished.first().at(1).toBool(), !blocked);

    const QString tool = QJsonDocument::fromJson(step).object().value(QStringLiteral("tool")).toString();
    if (tool == QLatin1String("Adopt")) {
        QFile in(file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        // The file shows whether Adopt really ran: agent mode brings back "before", while a
        // refused call leaves "after".
        QCOMPARE(in.readAll(), blocked ? QByteArray("after") : QByteArray("before"));
    }
    // The plan was rejected above, yet its directory exists, as the file is written before the
    // question. A blocked CreatePlan must not get that far.
    if (tool == QLatin1String("CreatePlan"))
        QCOMPARE(QDir(f.dir.path()).exists(QStringLiteral(".vorlex/plans")), !blocked);
}

void TestRivodeConversationEngine::adoptStaysInItsConversation_data()
{
    // An empty code stands for success: the test then expects ok to be true and checks which
    // checkpoint was used.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("code");
    QTest::newRow("another conversation's checkpoint") << QByteArray(R"({"checkpoint_id":"@OTHER"})")
                                                       << QStringLiteral("checkpoint_not_owned");
    // The run's own newest turn is the one undone, which holds nothing yet.
    QTest::newRow("another conversation named in conversation_id")
        << QByteArray(R"({"conversation_id":"@OTHER_CONV"})") << QString();
}

// The model names another conversation's turn; the run undoes none of it.
void TestRivodeConversationEngine::adoptStaysInItsConversation()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, code);
    Fixture f;
    QVERIFY(f.ok);
    const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString conversation = QStringLiteral("eng-own-") + unique;
    const QString other = QStringLiteral("eng-other-") + unique;
    const QString file = QDir(f.dir.path()).filePath(QStringLiteral("theirs.txt"));
    // True only if the file opened and every byte was accepted; the local QFile closes on return,
    // so the content is on disk for the next step.
    const auto put = [&file](const QByteArray &bytes) {
        QFile out(file);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
    };
    QVERIFY(put("before"));
    AgentCheckpointStore *checkpoints = AgentCheckpointStore::instance();
    const QString theirs = checkpoints->beginTurn(other, other + QStringLiteral("-turn"));
    checkpoints->capturePath(other, &f.workspace, QStringLiteral("theirs.txt"), other + QStringLiteral("-turn"));
    checkpoints->finishTurn(theirs);
    QVERIFY(put("after"));

    // The longer placeholder must go first. @OTHER is also the start of @OTHER_CONV, so the
    // reverse order would leave the checkpoint id followed by _CONV.
    input.replace("@OTHER_CONV", other.toUtf8());
    input.replace("@OTHER", theirs.toUtf8());
    const QByteArray step = R"([{"tool":"Adopt","input":)" + input + "}]";
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("own-") + unique, f.run(conversation, QStringLiteral("agent"), step));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    const QJsonObject adopt = lastFinished(f, QStringLiteral("Adopt"));
    // An empty object would also yield an empty error code, so this makes sure Adopt was actually
    // reached.
    QVERIFY(!adopt.isEmpty());
    QCOMPARE(adopt.value(QStringLiteral("error_code")).toString(), code);
    QCOMPARE(adopt.value(QStringLiteral("ok")).toBool(), code.isEmpty());
    if (code.isEmpty()) {
        const QJsonObject data = adopt.value(QStringLiteral("data")).toObject();
        // Naming the other conversation in the input has no effect: the checkpoint used belongs to
        // the run's own conversation and restores no files.
        QCOMPARE(checkpoints->checkpoint(data.value(QStringLiteral("checkpoint_id")).toString()).conversationId,
                 conversation);
        QCOMPARE(data.value(QStringLiteral("restored")).toArray(), QJsonArray());
    }
    QFile in(file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    // In both rows the other conversation's file keeps "after"; "before" would mean its turn had
    // been undone.
    QCOMPARE(in.readAll(), QByteArray("after"));
}

// The moc include below is needed because a class with Q_OBJECT is defined in this source file
// rather than in a header.
VORLEX_TEST_MAIN(TestRivodeConversationEngine)
#include "tst_rivodeconversationengine.moc"
