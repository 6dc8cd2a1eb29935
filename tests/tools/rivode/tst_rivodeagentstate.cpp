/*
 * Checks the tools that keep an agent's state: its to-do list, its mode, its plan files and the
 * restoring of checkpoints. Calls go through a Rig and its tool registry, except where a test
 * wants a tool's own rules and executes the tool object directly, past the schema. The state lives
 * in process-wide stores, of which init() clears the to-dos and modes before each test or data
 * row; checkpoints stay, so tests that depend on them use fresh ids. Where a restore is tested, a
 * file is captured before it is changed and the change is noted afterwards, in that order.
 */
#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/settings/appsettings.h"
#include "core/tools/rivode/rivodeedittools.h"
#include "tests/support/testenv.h"
#include "tests/tools/rivode/rivodetoolrig.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>
#include <QUuid>

#include <sys/stat.h>

using namespace RivodeTest;

namespace {

// While this preference is on, SwitchMode needs no grant. init() turns it off, so a test that
// relies on it has to say so.
const QString kModeNote = QStringLiteral("auto_approve_mode_transitions");

int modeBits(const QString &path)
{
    // Gives -1 when stat fails, which equals no expected mode. The mask leaves out the file type:
    // a folder's 040700 becomes 0700. stat follows links, so a link reports its target's bits.
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

class TestRivodeAgentState : public QObject {
    Q_OBJECT
private slots:
    void init();

    void todoWrite_data();
    void todoWrite();
    void todoWriteOwnRules_data();
    void todoWriteOwnRules();
    void readTodos_data();
    void readTodos();

    void switchMode_data();
    void switchMode();
    void switchModeOwnChecks_data();
    void switchModeOwnChecks();
    void switchToDebug_data();
    void switchToDebug();

    void createPlanFile_data();
    void createPlanFile();
    void createPlanState();
    void createPlanNeverWritesOver();
    void createPlanRefusals();

    void adoptRestoresACheckpoint();
    void adoptRefusals_data();
    void adoptRefusals();
    void adoptFailsWhenAFileStaysChanged();
    void adoptOwnership_data();
    void adoptOwnership();

    void definitionsAndEffects();

private:
    // The tools are never handed this object, yet what is set through it takes effect on them. A
    // test therefore sets a preference before its call and needs no wiring.
    std::unique_ptr<AppSettings> m_settings;
};

void TestRivodeAgentState::init()
{
    // All tests share these stores, and many data rows reuse one conversation id. Without the
    // clearing, the list or mode left by one row would be the starting point of the next.
    TodoStore::instance()->clearAll();
    AgentModeStore::instance()->clearAll();
    // CreatePlan and the debug test set the root to a rig's folder, which is gone after that test.
    AgentModeStore::instance()->setWorkspaceRoot(QString());
    m_settings = std::make_unique<AppSettings>();
    m_settings->setPreference(kModeNote, false);
}

// ---- TodoWrite and ReadTodos ----

void TestRivodeAgentState::todoWrite_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QByteArray>("expected");
    // The starting list for three rows. Its order a, b, c lets them tell a replacement in place
    // from an append.
    const QByteArray abc = R"([{"id":"a","content":"A","status":"pending"},{"id":"b","content":"B","status":"pending"},
                               {"id":"c","content":"C","status":"pending"}])";
    // The call names d before b. b is found and replaced where it stands, d is unknown and goes to
    // the end, so the order is a, b, c, d and not that of the call.
    QTest::newRow("merge replaces a stored id and appends a new one, stored order kept")
        << abc
        << QByteArray(R"({"merge":true,"todos":[{"id":"d","content":"D","status":"pending"},
                                                {"id":"b","content":"B2","status":"completed"}]})")
        << QByteArray(R"([{"id":"a","content":"A","status":"pending"},{"id":"b","content":"B2","status":"completed"},
                         {"id":"c","content":"C","status":"pending"},{"id":"d","content":"D","status":"pending"}])");
    // No merge key at all. The call lists c before a, and both keep their stored places; b, which
    // is not mentioned, stays untouched.
    QTest::newRow("merge is the default")
        << abc
        << QByteArray(R"({"todos":[{"id":"c","content":"C","status":"cancelled"},
                                   {"id":"a","content":"A","status":"in_progress"}]})")
        << QByteArray(R"([{"id":"a","content":"A","status":"in_progress"},{"id":"b","content":"B","status":"pending"},
                         {"id":"c","content":"C","status":"cancelled"}])");
    // The stored "note" is gone afterwards because the call's item does not carry it. A caller who
    // wants to keep a field has to send it again.
    QTest::newRow("a stored item is replaced whole, not field by field")
        << QByteArray(R"([{"id":"a","content":"A","status":"pending","note":"old"},{"id":"b","content":"B","status":"pending"}])")
        << QByteArray(R"({"todos":[{"id":"a","content":"A2","status":"pending"},{"id":"b","content":"B","status":"pending"}]})")
        << QByteArray(R"([{"id":"a","content":"A2","status":"pending"},{"id":"b","content":"B","status":"pending"}])");
    QTest::newRow("merge into no list stores the items")
        << QByteArray("[]")
        << QByteArray(R"({"merge":true,"todos":[{"id":"x","content":"X","status":"pending"},{"id":"y","content":"Y","status":"pending"}]})")
        << QByteArray(R"([{"id":"x","content":"X","status":"pending"},{"id":"y","content":"Y","status":"pending"}])");
    // The items come as y, x and are stored so: replacing keeps the call's order and drops a, b
    // and c.
    QTest::newRow("without merge the list is replaced")
        << abc
        << QByteArray(R"({"merge":false,"todos":[{"id":"y","content":"Y","status":"pending"},{"id":"x","content":"X","status":"pending"}]})")
        << QByteArray(R"([{"id":"y","content":"Y","status":"pending"},{"id":"x","content":"X","status":"pending"}])");
}

void TestRivodeAgentState::todoWrite()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, args);
    QFETCH(QByteArray, expected);
    Rig rig;
    QVERIFY(rig.ok);
    const QString conversation = QStringLiteral("todo-conv");
    TodoStore::instance()->write(conversation, array(stored), false);
    // A second conversation with a list of its own, compared at the end to show that the write
    // stayed within the first.
    TodoStore::instance()->write(QStringLiteral("other"), array(R"([{"id":"o"}])"), false);

    const ToolResult result = rig.call(QStringLiteral("TodoWrite"), object(args), conversation);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    // The tool answers with the whole list as stored, not just the items of the call, so the
    // result and the store are held to the same expectation.
    QCOMPARE(result.data.value(QStringLiteral("todos")).toArray(), array(expected));
    QCOMPARE(TodoStore::instance()->todos(conversation), array(expected));
    QCOMPARE(TodoStore::instance()->todos(QStringLiteral("other")), array(R"([{"id":"o"}])"));
}

// The tool's own rules, below the registry's schema (which wants two items,
// each with an id).
void TestRivodeAgentState::todoWriteOwnRules_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("contextConversation");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QByteArray>("expected");
    // A list newly created needs two items. The refusal comes before anything is stored, so the
    // conversation's list stays empty.
    QTest::newRow("one item without merge is refused")
        << QByteArray(R"({"_conversation_id":"c","merge":false,"todos":[{"id":"a"}]})") << QString()
        << QStringLiteral("invalid_input") << QByteArray("[]");
    // Merging a single item is fine, even into an empty list; the minimum of two applies when
    // merge is off.
    QTest::newRow("one item merges") << QByteArray(R"({"_conversation_id":"c","todos":[{"id":"a"}]})") << QString()
                                     << QString() << QByteArray(R"([{"id":"a"}])");
    // Only a real boolean false turns merging off. The text "false" leaves it on, which shows here
    // because one lone item would otherwise be refused.
    QTest::newRow("a merge must not be a boolean to be on")
        << QByteArray(R"({"_conversation_id":"c","merge":"false","todos":[{"id":"a"}]})") << QString() << QString()
        << QByteArray(R"([{"id":"a"}])");
    // The call succeeds, yet the list of "c" stays empty: the conversation given in the context
    // does not take the place of the missing argument.
    QTest::newRow("without the hidden id the context's conversation is not used")
        << QByteArray(R"({"merge":false,"todos":[{"id":"a"},{"id":"b"}]})") << QStringLiteral("c") << QString()
        << QByteArray("[]");
    // "  c " is stored under "c", the id the test function looks up.
    QTest::newRow("the hidden id is trimmed")
        << QByteArray(R"({"_conversation_id":"  c ","merge":false,"todos":[{"id":"a"},{"id":"b"}]})") << QString()
        << QString() << QByteArray(R"([{"id":"a"},{"id":"b"}])");
}

void TestRivodeAgentState::todoWriteOwnRules()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, contextConversation);
    QFETCH(QString, code);
    QFETCH(QByteArray, expected);
    // Used without registry or rig, so nothing adds the hidden _conversation_id; a row that wants
    // one writes it into its arguments.
    RivodeTodoWriteTool tool;
    ToolExecutionContext ctx;
    ctx.conversationId = contextConversation;
    const ToolResult result = tool.execute(object(args), ctx);
    // An empty code in a row stands for success, so one column decides both the ok flag and the
    // error code.
    QCOMPARE(result.ok, code.isEmpty());
    QCOMPARE(result.errorCode, code);
    if (!code.isEmpty())
        QCOMPARE(result.errorMessage, QStringLiteral("Minimum 2 todos required when creating"));
    QCOMPARE(TodoStore::instance()->todos(QStringLiteral("c")), array(expected));
}

void TestRivodeAgentState::readTodos_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QByteArray>("expected");
    // Besides two plain items the list holds one without an id and one whose id is a number. An
    // unfiltered read must return both as they are.
    const QByteArray all = R"([{"id":"a","content":"A"},{"id":"B","content":"upper"},{"content":"no id"},{"id":7}])";
    // A null string, which makes the test leave id_filter out. The next row does send a filter,
    // made of blanks, and expects the same list.
    QTest::newRow("no filter: whole list") << QString() << all;
    QTest::newRow("blank filter: whole list") << QStringLiteral("   ") << all;
    QTest::newRow("one item, the filter trimmed") << QStringLiteral(" a ") << QByteArray(R"([{"id":"a","content":"A"}])");
    // The stored id is "B", so "b" finds nothing. That is an empty list with status 200, not an
    // error.
    QTest::newRow("ids compare with case") << QStringLiteral("b") << QByteArray("[]");
    // The stored id is the JSON number 7; a text filter "7" does not match it, as no conversion
    // takes place.
    QTest::newRow("a number id is not its text") << QStringLiteral("7") << QByteArray("[]");
    QTest::newRow("unknown id: empty") << QStringLiteral("zz") << QByteArray("[]");
}

void TestRivodeAgentState::readTodos()
{
    QFETCH(QString, filter);
    QFETCH(QByteArray, expected);
    Rig rig;
    QVERIFY(rig.ok);
    TodoStore::instance()->write(QStringLiteral("read-conv"),
                                 array(R"([{"id":"a","content":"A"},{"id":"B","content":"upper"},{"content":"no id"},{"id":7}])"),
                                 false);
    QJsonObject args;
    // isNull and not isEmpty, so that a filter which is empty but present would still be sent.
    if (!filter.isNull())
        args.insert(QStringLiteral("id_filter"), filter);
    const ToolResult result = rig.call(QStringLiteral("ReadTodos"), args, QStringLiteral("read-conv"));
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.status, 200);
    QCOMPARE(result.data.value(QStringLiteral("todos")).toArray(), array(expected));
    QCOMPARE(result.data.value(QStringLiteral("conversation_id")).toString(), QStringLiteral("read-conv"));

    // The same arguments under another conversation give an empty list, with or without a filter.
    const ToolResult elsewhere = rig.call(QStringLiteral("ReadTodos"), args, QStringLiteral("another-conv"));
    QCOMPARE(elsewhere.data.value(QStringLiteral("todos")).toArray(), QJsonArray());
}

// ---- SwitchMode ----

void TestRivodeAgentState::switchMode_data()
{
    QTest::addColumn<bool>("autoApprove");
    QTest::addColumn<QString>("grant");
    QTest::addColumn<QString>("target");
    // Three kinds of outcome: an empty code is a switch, a named code is a request for approval,
    // and "*" is a refusal by the registry's schema, where just the status is compared.
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("modeAfter");
    QTest::newRow("preference off, no grant: an ask, mode kept")
        << false << QString() << QStringLiteral("plan") << QStringLiteral("permission_requires_ask")
        << QStringLiteral("agent");
    QTest::newRow("preference on: switched") << true << QString() << QStringLiteral("plan") << QString()
                                             << QStringLiteral("plan");
    QTest::newRow("session grant: switched") << false << QStringLiteral("session") << QStringLiteral("multitask")
                                             << QString() << QStringLiteral("multitask");
    QTest::newRow("grant for this conversation: switched")
        << false << QStringLiteral("conversation") << QStringLiteral("plan") << QString() << QStringLiteral("plan");
    // A grant made for one conversation does not carry over to another, so this row ends like the
    // one without a grant.
    QTest::newRow("grant for another conversation: an ask")
        << false << QStringLiteral("other") << QStringLiteral("plan") << QStringLiteral("permission_requires_ask")
        << QStringLiteral("agent");
    // The tool's name for this mode and the stored one differ: "chat" goes in and "ask" is kept.
    // That is why the expected mode has a column of its own.
    QTest::newRow("chat is ask mode") << true << QString() << QStringLiteral("chat") << QString()
                                      << QStringLiteral("ask");
    // The schema does not list "ask", so the call never gets to the tool. Given the same word
    // directly, the tool takes it, as switchModeOwnChecks() shows.
    QTest::newRow("the schema refuses ask by that name") << true << QString() << QStringLiteral("ask")
                                                         << QStringLiteral("*") << QStringLiteral("agent");
    QTest::newRow("the schema refuses cloud") << true << QString() << QStringLiteral("cloud") << QStringLiteral("*")
                                              << QStringLiteral("agent");
}

void TestRivodeAgentState::switchMode()
{
    QFETCH(bool, autoApprove);
    QFETCH(QString, grant);
    QFETCH(QString, target);
    QFETCH(QString, code);
    QFETCH(QString, modeAfter);
    Rig rig;
    QVERIFY(rig.ok);
    const QString conversation = QStringLiteral("switch-conv");
    // Replaces the value init() set. It must happen before the call, since the tool looks at the
    // preference while it runs.
    m_settings->setPreference(kModeNote, autoApprove);
    if (grant == QLatin1String("session"))
        QVERIFY(rig.permissions.grant(QStringLiteral("agent.switch_mode"), QStringLiteral("session")));
    else if (grant == QLatin1String("conversation"))
        QVERIFY(rig.permissions.grantForConversation(QStringLiteral("agent.switch_mode"), conversation));
    else if (grant == QLatin1String("other"))
        QVERIFY(rig.permissions.grantForConversation(QStringLiteral("agent.switch_mode"), QStringLiteral("elsewhere")));

    const ToolResult result = rig.call(
        QStringLiteral("SwitchMode"),
        QJsonObject{{QStringLiteral("target_mode_id"), target}, {QStringLiteral("explanation"), QStringLiteral(" why ")}},
        conversation);
    // Checked ahead of the early returns, so it covers the refused rows too. A conversation that
    // has not switched reads as "agent" after the clearing in init().
    QCOMPARE(AgentModeStore::instance()->mode(conversation), modeAfter);
    if (code == QLatin1String("*")) {
        QCOMPARE(result.status, 400);
        return;
    }
    QCOMPARE(result.errorCode, code);
    if (!code.isEmpty()) {
        QCOMPARE(result.status, 403);
        QCOMPARE(result.errorMessage, QStringLiteral("Mode switch requires approval"));
        // The refusal hands back what an approval prompt needs: the permission to grant, the
        // requested mode and the explanation, with its blanks kept. The whole object is compared,
        // so an extra key fails.
        QCOMPARE(result.data,
                 (QJsonObject{{QStringLiteral("permission"), QStringLiteral("agent.switch_mode")},
                              {QStringLiteral("target_mode_id"), target},
                              {QStringLiteral("explanation"), QStringLiteral(" why ")}}));
        return;
    }
    QCOMPARE(result.status, 200);
    // The result names the mode that was stored, not the word asked for: "chat" comes back as
    // "ask".
    QCOMPARE(result.data.value(QStringLiteral("target_mode_id")).toString(), modeAfter);
    QCOMPARE(result.data.value(QStringLiteral("explanation")).toString(), QStringLiteral(" why "));
    QVERIFY(result.data.value(QStringLiteral("switched")).toBool());
    QCOMPARE(result.data.value(QStringLiteral("system_reminder")).toString(),
             AgentModeStore::modeSwitchReminder(modeAfter));
    // The log path belongs to debug mode, and no row here switches to that.
    QVERIFY(!result.data.contains(QStringLiteral("debug_log_path")));
}

// What reaches the tool past the schema (another caller, a wider catalogue).
void TestRivodeAgentState::switchModeOwnChecks_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("modeAfter");
    const QString cloud =
        QStringLiteral("Cloud/background mode is not available. Use agent, plan, debug, chat, or multitask.");
    const QString unsupported =
        QStringLiteral("Unsupported target_mode_id. Allowed: agent, plan, debug, chat, multitask.");
    // The target is trimmed and compared without regard to case, so " CLOUD " gets the message for
    // cloud mode and not the one for unknown modes.
    QTest::newRow("Cloud in any case") << QStringLiteral(" CLOUD ") << cloud << QStringLiteral("agent");
    QTest::newRow("background") << QStringLiteral("Background") << cloud << QStringLiteral("agent");
    QTest::newRow("unknown mode") << QStringLiteral("yolo") << unsupported << QStringLiteral("agent");
    // An empty target does not fall back to a default mode; it is refused like an unknown one.
    QTest::newRow("empty") << QString() << unsupported << QStringLiteral("agent");
    // "ask" works here although the message for unknown modes lists "chat" and not "ask".
    QTest::newRow("ask and any case pass") << QStringLiteral(" Ask ") << QString() << QStringLiteral("ask");
    QTest::newRow("PLAN") << QStringLiteral("PLAN") << QString() << QStringLiteral("plan");
}

void TestRivodeAgentState::switchModeOwnChecks()
{
    QFETCH(QString, target);
    QFETCH(QString, message);
    QFETCH(QString, modeAfter);
    // With the preference on no grant is needed, so a row's outcome depends on the target alone.
    m_settings->setPreference(kModeNote, true);
    RivodeSwitchModeTool tool(nullptr);
    ToolExecutionContext ctx;
    ctx.conversationId = QStringLiteral("from-context");
    const ToolResult result = tool.execute(
        QJsonObject{{QStringLiteral("target_mode_id"), target}, {QStringLiteral("_conversation_id"), QStringLiteral(" own ")}},
        ctx);
    QCOMPARE(result.ok, message.isEmpty());
    QCOMPARE(result.errorMessage, message);
    // Both messages, for cloud and for unsupported modes, share this one error code.
    if (!message.isEmpty())
        QCOMPARE(result.errorCode, QStringLiteral("invalid_mode"));
    // The hidden id, trimmed; never the context's.
    QCOMPARE(AgentModeStore::instance()->mode(QStringLiteral("own")), modeAfter);
    // The id from the context differs from the argument's, so a switch applied to the wrong
    // conversation would show up here.
    QCOMPARE(AgentModeStore::instance()->mode(QStringLiteral("from-context")), QStringLiteral("agent"));
}

void TestRivodeAgentState::switchToDebug_data()
{
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("linkOut");
    QTest::newRow("plain id") << QStringLiteral("dbg-1") << QStringLiteral("session-dbg-1.log") << false;
    // Slashes and blanks in the id become dashes while dots stay: "../../x y" gives "..-..-x-y".
    // Without a slash the dots are plain characters of one file name.
    QTest::newRow("an id with slashes and blanks stays in the folder")
        << QStringLiteral("../../x y") << QStringLiteral("session-..-..-x-y.log") << false;
    // The workspace brings its own .vorlex, and it is a link. Making the debug folder beneath it
    // would create folders somewhere outside the workspace.
    QTest::newRow("a .vorlex shipped as a link leading out: nothing made there")
        << QStringLiteral("dbg-2") << QStringLiteral("session-dbg-2.log") << true;
}

void TestRivodeAgentState::switchToDebug()
{
    QFETCH(QString, conversation);
    QFETCH(QString, fileName);
    QFETCH(bool, linkOut);
    Rig rig;
    QVERIFY(rig.ok);
    m_settings->setPreference(kModeNote, true);
    // The debug folder is placed under the store's workspace root, which init() emptied, so it has
    // to be set before the call.
    AgentModeStore::instance()->setWorkspaceRoot(rig.dir.path());
    QTemporaryDir outside;
    if (linkOut) {
        // QTemporaryDir creates its folder for the owner alone. Opened up to 0755 first, the
        // folder shows later whether its mode was changed through the link; left at 0700 it could
        // not.
        QVERIFY(::chmod(QFile::encodeName(outside.path()).constData(), 0755) == 0);
        QVERIFY(QFile::link(outside.path(), rig.path(QStringLiteral(".vorlex"))));
    }
    const ToolResult result = rig.call(QStringLiteral("SwitchMode"),
                                       QJsonObject{{QStringLiteral("target_mode_id"), QStringLiteral("debug")}},
                                       conversation);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    const QString expected = rig.path(QStringLiteral(".vorlex/debug/") + fileName);
    // The path is reported in all rows, also where the folder was not made. The reminder must
    // contain the same path, since that is the text which tells the agent about the log.
    QCOMPARE(result.data.value(QStringLiteral("debug_log_path")).toString(), expected);
    QVERIFY(result.data.value(QStringLiteral("system_reminder")).toString().contains(expected));
    QCOMPARE(AgentModeStore::instance()->mode(conversation), QStringLiteral("debug"));
    if (linkOut) {
        // The switch stands; the folder is not made through the link.
        QVERIFY(QDir(outside.path()).isEmpty());
        // Besides creating nothing, the switch must not have narrowed the rights of the folder the
        // link leads to.
        QCOMPARE(modeBits(outside.path()), 0755);
        return;
    }
    // The log will hold the program's output: its folder is the owner's alone.
    QCOMPARE(modeBits(rig.path(QStringLiteral(".vorlex/debug"))), 0700);
}

// ---- CreatePlan ----

void TestRivodeAgentState::createPlanFile_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("text");
    // The plan is trimmed. With neither a heading nor a name, both the file name and the added
    // title fall back to "plan".
    QTest::newRow("no heading and no name") << QByteArray(R"({"plan":"  Do a\nDo b  "})") << QStringLiteral("plan")
                                            << QByteArray("# plan\n\nDo a\nDo b");
    // The name is trimmed to "My Plan". The title keeps its blank while the file name gets a dash
    // for it.
    QTest::newRow("name gives the title") << QByteArray(R"({"plan":"Do a","name":" My Plan "})")
                                          << QStringLiteral("My-Plan") << QByteArray("# My Plan\n\nDo a");
    // A plan that starts with a heading keeps its text as it is and gets no second title; the
    // words of the heading become the file name.
    QTest::newRow("second-level heading names the plan")
        << QByteArray(R"({"plan":"## Add login page\nSteps"})") << QStringLiteral("Add-login-page")
        << QByteArray("## Add login page\nSteps");
    // The overview is trimmed and goes in as a paragraph between title and body, with one blank
    // line on either side.
    QTest::newRow("overview after the title line")
        << QByteArray(R"({"plan":"# T\n\nBody","overview":" Why it matters "})") << QStringLiteral("T")
        << QByteArray("# T\n\nWhy it matters\n\nBody");
    // The text already contains "Why", so nothing is inserted. Otherwise the sentence would stand
    // there twice.
    QTest::newRow("an overview already there is not repeated")
        << QByteArray(R"({"plan":"# T\n\nWhy\nBody","overview":"Why"})") << QStringLiteral("T")
        << QByteArray("# T\n\nWhy\nBody");
    QTest::newRow("a one-line plan gets no overview") << QByteArray(R"({"plan":"# T","overview":"Why"})")
                                                      << QStringLiteral("T") << QByteArray("# T");
    // Only the exact word "completed" ticks a box. "Completed" with a capital and a missing status
    // both give an open one. This text ends in a newline, unlike the rows without an added
    // section.
    QTest::newRow("to-dos section, completed marked exactly")
        << QByteArray(R"({"plan":"# T\nBody","todos":[{"id":"1","content":"A","status":"completed"},
                                                      {"id":"2","content":"B","status":"Completed"},
                                                      {"id":"3","content":"C"}]})")
        << QStringLiteral("T") << QByteArray("# T\nBody\n\n## Todos\n\n- [x] A\n- [ ] B\n- [ ] C\n");
    QTest::newRow("a third-level Todos heading counts as the section")
        << QByteArray(R"({"plan":"# T\n### Todos\n- a","todos":[{"id":"1","content":"A"}]})") << QStringLiteral("T")
        << QByteArray("# T\n### Todos\n- a");
    // \r\n turns into one \n and not two, a lone \r into another, and the newline left at the end
    // is trimmed away.
    QTest::newRow("CR LF and lone CR become LF") << QByteArray(R"({"plan":"# T\r\nA\rB\r\n"})") << QStringLiteral("T")
                                                 << QByteArray("# T\nA\nB");
    // A run of characters outside the file name's set becomes a single dash: "ä" gives one, and
    // the blank together with "Ü" gives one more, hence Pl-n-nd.
    QTest::newRow("a name of other letters is one dash, the title keeps them")
        << QByteArray(R"({"plan":"Body","name":"Plän Ünd"})") << QStringLiteral("Pl-n-nd")
        << QByteArray("# Plän Ünd\n\nBody");
    // Six letters outside the set form one run, so the file name part is a lone dash. Only the
    // title still tells what the plan is called.
    QTest::newRow("only other letters") << QByteArray(R"({"plan":"Body","name":"Привет"})") << QStringLiteral("-")
                                        << QByteArray("# Привет\n\nBody");
    // Both slashes turn into dashes, which leaves a single file name. The title below is plain
    // text and keeps the name as it was given.
    QTest::newRow("a name cannot lead out of the plan folder")
        << QByteArray(R"({"plan":"Body","name":"../../etc/passwd"})") << QStringLiteral("..-..-etc-passwd")
        << QByteArray("# ../../etc/passwd\n\nBody");
    // The expected text contains a NUL, where the plain QByteArray constructor would stop. The
    // length is therefore given: "# a", NUL, "b", tab, "c", two newlines and "Body" are 13 bytes.
    QTest::newRow("NUL and control characters in a name")
        << QByteArray("{\"plan\":\"Body\",\"name\":\"a\\u0000b\\tc\"}") << QStringLiteral("a-b-c")
        << QByteArray("# a\0b\tc\n\nBody", 13);
    // The name is cut to 100 characters while the heading in the file keeps all 400. With stamp
    // and ending the file name has 119 characters, below the 255 that common file systems allow.
    QTest::newRow("a long heading still makes a file")
        << QByteArray("{\"plan\":\"# " + QByteArray(400, 'w') + "\\nBody\"}") << QString(100, QLatin1Char('w'))
        << QByteArray("# " + QByteArray(400, 'w') + "\nBody");
}

void TestRivodeAgentState::createPlanFile()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, name);
    QFETCH(QByteArray, text);
    Rig rig;
    QVERIFY(rig.ok);
    // CreatePlan requires fs.write. Without the session grant the registry would turn the call
    // down and the row would say nothing about the file.
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    const QJsonObject input = object(args);
    // Catches a mistyped literal in a row before it could look like a fault of the tool.
    QVERIFY(!input.isEmpty());
    const ToolResult result = rig.call(QStringLiteral("CreatePlan"), input);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.status, 200);
    QCOMPARE(result.data.value(QStringLiteral("name")).toString(), name);
    const QString path = result.data.value(QStringLiteral("path")).toString();
    // The name is escaped because some rows put dots in it, which would match any character. The
    // stamp is eight digits, a dash and six digits.
    const QRegularExpression shape(QStringLiteral("^\\.vorlex/plans/%1-\\d{8}-\\d{6}\\.md$")
                                       .arg(QRegularExpression::escape(name)));
    QVERIFY2(shape.match(path).hasMatch(), qPrintable(path));
    QCOMPARE(readAll(rig.path(path)), text);
    // Counts bytes, not characters: the "Plän Ünd" plan has 16 characters and 18 bytes in UTF-8.
    QCOMPARE(result.data.value(QStringLiteral("bytes")).toInteger(), text.size());
    QCOMPARE(result.data.value(QStringLiteral("uri")).toString(), QStringLiteral("vorlex-plan://") + path);
    QVERIFY(result.data.value(QStringLiteral("awaiting_user_confirmation")).toBool());
    // Nothing else was written anywhere in the workspace.
    QCOMPARE(QDir(rig.path(QStringLiteral(".vorlex/plans"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QCOMPARE(QDir(rig.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral(".vorlex")});
}

void TestRivodeAgentState::createPlanState()
{
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    AgentModeStore *modes = AgentModeStore::instance();
    // Two to-dos in one plan and one in the other, on either side of the number from which a plan
    // replaces the conversation's list.
    const QJsonObject two = object(R"({"plan":"# Two","todos":[{"id":"1","content":"A"},{"id":"2","content":"B"}]})");
    const QJsonObject one = object(R"({"plan":"# One","todos":[{"id":"9","content":"Z"}]})");

    // Agent mode moves to plan, the to-dos replace the list.
    TodoStore::instance()->write(QStringLiteral("p-agent"), array(R"([{"id":"old"}])"), false);
    const ToolResult first = rig.call(QStringLiteral("CreatePlan"), two, QStringLiteral("p-agent"));
    QVERIFY2(first.ok, qPrintable(first.errorMessage));
    QCOMPARE(modes->mode(QStringLiteral("p-agent")), QStringLiteral("plan"));
    QCOMPARE(modes->latestPlanPath(QStringLiteral("p-agent")), first.data.value(QStringLiteral("path")).toString());
    // init() left the store's root empty, so a call to CreatePlan has to bring it in line with the
    // workspace. The relative plan paths need it.
    QCOMPARE(modes->workspaceRoot(), rig.dir.path());
    QCOMPARE(TodoStore::instance()->todos(QStringLiteral("p-agent")), two.value(QStringLiteral("todos")).toArray());

    // One to-do is listed in the file but does not become the list.
    const ToolResult second = rig.call(QStringLiteral("CreatePlan"), one, QStringLiteral("p-agent"));
    QVERIFY(second.ok);
    // The list of the first plan is still there, neither replaced by "Z" nor extended by it.
    QCOMPARE(TodoStore::instance()->todos(QStringLiteral("p-agent")), two.value(QStringLiteral("todos")).toArray());
    QVERIFY(readAll(rig.path(second.data.value(QStringLiteral("path")).toString())).contains("- [ ] Z"));
    // The latest path moves on to the second plan even though that plan did not touch the list.
    QCOMPARE(modes->latestPlanPath(QStringLiteral("p-agent")), second.data.value(QStringLiteral("path")).toString());

    // Ask and debug keep their mode.
    for (const QString &mode : {QStringLiteral("ask"), QStringLiteral("debug")}) {
        const QString conversation = QStringLiteral("p-") + mode;
        // Set before the call, since a conversation without a mode counts as agent mode and would
        // be moved to plan.
        modes->setMode(conversation, mode);
        QVERIFY(rig.call(QStringLiteral("CreatePlan"), two, conversation).ok);
        QCOMPARE(modes->mode(conversation), mode);
    }
}

void TestRivodeAgentState::createPlanNeverWritesOver()
{
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    // Plans of this second and the next, whichever second the call falls in.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList planted;
    // The stamp in a file name has a resolution of one second. Planting just the current one would
    // miss the clash whenever the second turns before the call.
    for (const QDateTime &when : {now, now.addSecs(1)}) {
        const QString relative =
            QStringLiteral(".vorlex/plans/clash-%1.md").arg(when.toString(QStringLiteral("yyyyMMdd-HHmmss")));
        QVERIFY(writeAll(rig.path(relative), "earlier plan"));
        planted.append(relative);
    }
    const ToolResult first = rig.call(QStringLiteral("CreatePlan"), object(R"({"plan":"new plan","name":"clash"})"));
    QVERIFY2(first.ok, qPrintable(first.errorMessage));
    // Same name again, quite likely within the same second, so this plan has to give way to the
    // first one as well.
    const ToolResult second = rig.call(QStringLiteral("CreatePlan"), object(R"({"plan":"newer plan","name":"clash"})"));
    QVERIFY2(second.ok, qPrintable(second.errorMessage));

    for (const QString &relative : std::as_const(planted))
        QCOMPARE(readAll(rig.path(relative)), QByteArray("earlier plan"));
    // The numbered form is checked only if a clash took place. With S for the stamp, dropping the
    // five characters "-2.md" from clash-S-2.md and adding ".md" gives clash-S.md, which is then
    // looked up among the planted names. A slow run that lands in a later second skips that check.
    const QString firstPath = first.data.value(QStringLiteral("path")).toString();
    const QString secondPath = second.data.value(QStringLiteral("path")).toString();
    QVERIFY(!planted.contains(firstPath));
    QVERIFY(!planted.contains(secondPath));
    QVERIFY(firstPath != secondPath);
    // In a planted second the plan takes the next free number.
    if (planted.contains(firstPath.left(firstPath.size() - 5) + QStringLiteral(".md")))
        QVERIFY2(firstPath.endsWith(QLatin1String("-2.md")), qPrintable(firstPath));
    QCOMPARE(readAll(rig.path(firstPath)), QByteArray("# clash\n\nnew plan"));
    QCOMPARE(readAll(rig.path(secondPath)), QByteArray("# clash\n\nnewer plan"));
}

void TestRivodeAgentState::createPlanRefusals()
{
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    // A plan of nothing but white space is empty after trimming. The name does not help: without
    // text there is no plan.
    const ToolResult blank = rig.call(QStringLiteral("CreatePlan"), object(R"({"plan":" \n\t ","name":"x"})"),
                                      QStringLiteral("refused"));
    QCOMPARE(blank.status, 400);
    QCOMPARE(blank.errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(blank.errorMessage, QStringLiteral("plan is required"));
    // The refusal comes before the conversation is changed; an accepted plan would have moved it
    // from agent to plan mode.
    QCOMPARE(AgentModeStore::instance()->mode(QStringLiteral("refused")), QStringLiteral("agent"));

    // Without an open workspace nothing lands in the process's own folder.
    RivodeCreatePlanTool orphan(nullptr);
    // Executed directly, since the registry's tool has a workspace. No workspace service at all
    // gives a 500 with its own message.
    const ToolResult missing = orphan.execute(object(R"({"plan":"x"})"), ToolExecutionContext());
    QCOMPARE(missing.status, 500);
    QCOMPARE(missing.errorMessage, QStringLiteral("Workspace missing"));
    EventBus bus;
    // A service exists this time, but no folder was opened in it. A root that is empty must not
    // turn .vorlex/plans into a path relative to the current folder.
    WorkspaceService closed(&bus);
    RivodeCreatePlanTool unopened(&closed);
    const ToolResult none = unopened.execute(object(R"({"plan":"x"})"), ToolExecutionContext());
    QCOMPARE(none.status, 500);
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral(".vorlex/plans"))));

    // A plan folder that is a link leading out of the workspace is refused.
    QTemporaryDir outside;
    // .vorlex itself is a real folder here and only plans is the link, so a check of the first
    // level alone would not be enough.
    QVERIFY(QDir().mkpath(rig.path(QStringLiteral(".vorlex"))));
    QVERIFY(QFile::link(outside.path(), rig.path(QStringLiteral(".vorlex/plans"))));
    const ToolResult escaped = rig.call(QStringLiteral("CreatePlan"), object(R"({"plan":"x"})"), QStringLiteral("refused"));
    QVERIFY(!escaped.ok);
    QCOMPARE(escaped.status, 500);
    QVERIFY(QDir(outside.path()).isEmpty());
    // Neither this failure nor the blank plan above, both in the same conversation, may leave a
    // plan path behind.
    QVERIFY(AgentModeStore::instance()->latestPlanPath(QStringLiteral("refused")).isEmpty());
}

// ---- Adopt ----

void TestRivodeAgentState::adoptRestoresACheckpoint()
{
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    const QString conversation = QStringLiteral("adopt-conv");
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    QVERIFY(writeAll(rig.path(QStringLiteral("src/a.txt")), "one"));

    // A turn that changed a.txt and created new.txt.
    const QString checkpoint = store->beginTurn(conversation, QStringLiteral("turn-1"));
    // Captured before the writes below: a.txt is kept as "one", and new.txt as a file that did not
    // exist. The second is what makes the restore delete it instead of writing it back.
    store->capturePath(conversation, &rig.workspace, QStringLiteral("src/a.txt"), QStringLiteral("turn-1"));
    store->capturePath(conversation, &rig.workspace, QStringLiteral("new.txt"), QStringLiteral("turn-1"));
    QVERIFY(writeAll(rig.path(QStringLiteral("src/a.txt")), "two"));
    QVERIFY(writeAll(rig.path(QStringLiteral("new.txt")), "made by the turn"));
    // What the turn's changes left, as the agent's file tools record it.
    for (const AgentFileSnapshot &file : store->checkpoint(checkpoint).files) {
        // The bytes noted must be the ones just written to that file, so the two files need
        // different values.
        const QByteArray left = file.relativePath == QLatin1String("new.txt") ? QByteArray("made by the turn")
                                                                              : QByteArray("two");
        store->noteChange(conversation, file.absolutePath, &left);
    }
    store->finishTurn(checkpoint);

    // No checkpoint id is given; the tool takes the latest checkpoint of the calling conversation.
    const ToolResult result = rig.call(QStringLiteral("Adopt"), QJsonObject{}, conversation);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("checkpoint_id")).toString(), checkpoint);
    QStringList restored;
    for (const QJsonValue &entry : result.data.value(QStringLiteral("restored")).toArray())
        restored.append(entry.toString());
    // The order in which files are restored is not part of the check. A file removed by the
    // restore is marked "(deleted)" after its path.
    restored.sort();
    QCOMPARE(restored, (QStringList{QStringLiteral("new.txt (deleted)"), QStringLiteral("src/a.txt")}));
    QCOMPARE(readAll(rig.path(QStringLiteral("src/a.txt"))), QByteArray("one"));
    QVERIFY(!QFileInfo::exists(rig.path(QStringLiteral("new.txt"))));
    QVERIFY(!result.data.contains(QStringLiteral("error")));

    // The checkpoint stays: after another change of the agent, the same
    // restore again, by id, writes the same.
    QVERIFY(writeAll(rig.path(QStringLiteral("src/a.txt")), "three"));
    const QByteArray third("three");
    for (const AgentFileSnapshot &file : store->checkpoint(checkpoint).files) {
        if (file.relativePath == QLatin1String("src/a.txt"))
            store->noteChange(conversation, file.absolutePath, &third);
    }
    // Called without a conversation, so the id alone has to lead to the checkpoint. The blank in
    // front of it shows that the id is trimmed.
    const ToolResult again =
        rig.call(QStringLiteral("Adopt"), QJsonObject{{QStringLiteral("checkpoint_id"), QStringLiteral(" ") + checkpoint}});
    QVERIFY2(again.ok, qPrintable(again.errorMessage));
    QCOMPARE(readAll(rig.path(QStringLiteral("src/a.txt"))), QByteArray("one"));
}

void TestRivodeAgentState::adoptRefusals_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // The tool finds neither an id nor a conversation whose latest checkpoint it could take.
    QTest::newRow("no id, no conversation") << QByteArray("{}") << QString() << QStringLiteral("invalid_input")
                                            << QStringLiteral("checkpoint_id is required");
    QTest::newRow("no id, a conversation without checkpoints")
        << QByteArray("{}") << QStringLiteral("never-ran") << QStringLiteral("invalid_input")
        << QStringLiteral("checkpoint_id is required");
    QTest::newRow("unknown checkpoint") << QByteArray(R"({"checkpoint_id":"nope"})") << QString()
                                        << QStringLiteral("restore_failed") << QStringLiteral("Checkpoint not found");
    // This conversation does have a checkpoint, but an id that was given and not found must not
    // fall back to it.
    QTest::newRow("unknown checkpoint in a run")
        << QByteArray(R"({"checkpoint_id":"nope"})") << QStringLiteral("has-checkpoints")
        << QStringLiteral("restore_failed") << QStringLiteral("Checkpoint not found");
}

void TestRivodeAgentState::adoptRefusals()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, conversation);
    QFETCH(QString, code);
    QFETCH(QString, message);
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    // Gives the conversation of the last row a checkpoint. init() does not clear this store, so
    // others may be left from earlier rows; no row depends on their number.
    const QString id = AgentCheckpointStore::instance()->beginTurn(QStringLiteral("has-checkpoints"), QStringLiteral("t"));
    AgentCheckpointStore::instance()->finishTurn(id);
    const ToolResult result = rig.call(QStringLiteral("Adopt"), object(args), conversation);
    QCOMPARE(result.status, 400);
    QCOMPARE(result.errorCode, code);
    QCOMPARE(result.errorMessage, message);
}

// A turn only partly undone fails, and names what it put back and what not.
void TestRivodeAgentState::adoptFailsWhenAFileStaysChanged()
{
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    // These two tools are added for this test. They take care of the capturing themselves, so
    // capturePath() and noteChange() are not called here as they are in the tests around it.
    QVERIFY(rig.registry.registerTool(std::make_unique<RivodeWriteTool>(&rig.workspace, &rig.bus, nullptr)));
    QVERIFY(rig.registry.registerTool(std::make_unique<RivodeStrReplaceTool>(&rig.workspace, &rig.bus, nullptr)));
    // A fresh id per run, because the checkpoint store is not cleared between tests.
    const QString conversation = QStringLiteral("adopt-partial-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    QVERIFY(writeAll(rig.path(QStringLiteral("a.txt")), "a0\n"));
    QVERIFY(writeAll(rig.path(QStringLiteral("sub/b.txt")), "b0\n"));

    // Two turns, as the engine opens them: Write changes a.txt, StrReplace b.txt.
    const QString first = store->beginTurn(conversation, QStringLiteral("turn-write"));
    // The turn id passed along is the one beginTurn() was given, so the change is recorded in that
    // turn's checkpoint.
    const ToolResult wrote = rig.call(QStringLiteral("Write"),
                                      QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")},
                                                  {QStringLiteral("contents"), QStringLiteral("a1\n")}},
                                      conversation, QStringLiteral("turn-write"));
    QVERIFY2(wrote.ok, qPrintable(wrote.errorMessage));
    const QString second = store->beginTurn(conversation, QStringLiteral("turn-replace"));
    QVERIFY(second != first);
    const ToolResult replaced = rig.call(QStringLiteral("StrReplace"),
                                         object(R"({"path":"sub/b.txt","old_string":"b0","new_string":"b1"})"),
                                         conversation, QStringLiteral("turn-replace"));
    QVERIFY2(replaced.ok, qPrintable(replaced.errorMessage));
    QCOMPARE(readAll(rig.path(QStringLiteral("a.txt"))), QByteArray("a1\n"));
    QCOMPARE(readAll(rig.path(QStringLiteral("sub/b.txt"))), QByteArray("b1\n"));
    // Each checkpoint holds just the file of its own turn. So b.txt can only be put back for the
    // first checkpoint by going through the later turn as well.
    QCOMPARE(store->checkpoint(first).files.size(), 1);
    QCOMPARE(store->checkpoint(second).files.size(), 1);

    // A folder now stands where b.txt was: it cannot be written back.
    QVERIFY(QFile::remove(rig.path(QStringLiteral("sub/b.txt"))));
    // The folder inside keeps sub/b.txt from being empty. It is looked for again after the
    // failure, to show that the restore did not clear the way by deleting it.
    QVERIFY(QDir().mkpath(rig.path(QStringLiteral("sub/b.txt/inner"))));

    // Restoring the first checkpoint undoes that turn and those after it, so both files are due:
    // a.txt works, b.txt does not.
    const ToolResult result =
        rig.call(QStringLiteral("Adopt"), QJsonObject{{QStringLiteral("checkpoint_id"), first}}, conversation);
    QVERIFY(!result.ok);
    QCOMPARE(result.status, 400);
    QCOMPARE(result.errorCode, QStringLiteral("restore_failed"));
    QVERIFY2(result.errorMessage.contains(QLatin1String("sub/b.txt")), qPrintable(result.errorMessage));
    // The result carries data although the call failed, so the caller learns that a.txt has
    // already changed back on disk.
    QCOMPARE(result.data.value(QStringLiteral("checkpoint_id")).toString(), first);
    QCOMPARE(result.data.value(QStringLiteral("restored")).toArray(), QJsonArray{QStringLiteral("a.txt")});
    const QJsonArray failed = result.data.value(QStringLiteral("failed")).toArray();
    QCOMPARE(failed.size(), 1);
    const QJsonObject entry = failed.first().toObject();
    QCOMPARE(entry.value(QStringLiteral("path")).toString(), QStringLiteral("sub/b.txt"));
    // The wording of the reason is left open, since it may come from the system; it just must not
    // be blank.
    QVERIFY(!entry.value(QStringLiteral("reason")).toString().trimmed().isEmpty());
    QVERIFY(!result.data.contains(QStringLiteral("error")));
    QCOMPARE(readAll(rig.path(QStringLiteral("a.txt"))), QByteArray("a0\n"));
    QVERIFY(QFileInfo(rig.path(QStringLiteral("sub/b.txt/inner"))).isDir());

    // With the folder gone the same checkpoint restores whole.
    QVERIFY(QDir(rig.path(QStringLiteral("sub/b.txt"))).removeRecursively());
    // A failed restore does not use the checkpoint up. Once the obstacle is gone, the same id
    // works, and the "failed" list is absent instead of empty.
    const ToolResult again =
        rig.call(QStringLiteral("Adopt"), QJsonObject{{QStringLiteral("checkpoint_id"), first}}, conversation);
    QVERIFY2(again.ok, qPrintable(again.errorMessage));
    QVERIFY(!again.data.contains(QStringLiteral("failed")));
    QCOMPARE(readAll(rig.path(QStringLiteral("sub/b.txt"))), QByteArray("b0\n"));
}

void TestRivodeAgentState::adoptOwnership_data()
{
    // "@OWN" and "@OTHER" stand for a checkpoint of the run's conversation and
    // of another one, "@OTHER_CONV" for the other conversation's id, "@LOOSE"
    // for a checkpoint made outside every conversation.
    QTest::addColumn<QByteArray>("args");
    // True means the call carries the run's own conversation, false that it carries none. This,
    // not the arguments, decides whether ownership is checked.
    QTest::addColumn<bool>("inRun");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    // The two flags say which file must read "before" afterwards. In the refused rows both are
    // false, so a refusal that had already written something would fail.
    QTest::addColumn<bool>("ownRestored");
    QTest::addColumn<bool>("otherRestored");
    QTest::newRow("run: its own checkpoint by id")
        << QByteArray(R"({"checkpoint_id":"@OWN"})") << true << 200 << QString() << true << false;
    QTest::newRow("run: no id takes its own latest")
        << QByteArray("{}") << true << 200 << QString() << true << false;
    QTest::newRow("run: another conversation's checkpoint is refused")
        << QByteArray(R"({"checkpoint_id":"@OTHER"})") << true << 403 << QStringLiteral("checkpoint_not_owned")
        << false << false;
    QTest::newRow("run: a checkpoint outside every conversation is refused")
        << QByteArray(R"({"checkpoint_id":"@LOOSE"})") << true << 403 << QStringLiteral("checkpoint_not_owned")
        << false << false;
    // Inside a run the conversation comes from the run. The written id is neither obeyed nor
    // refused, and the run's own latest checkpoint is restored.
    QTest::newRow("run: a written conversation_id of another conversation is ignored")
        << QByteArray(R"({"conversation_id":"@OTHER_CONV"})") << true << 200 << QString() << true << false;
    // Naming the other conversation does not make its checkpoint available to this run; the id is
    // still judged against the run's conversation.
    QTest::newRow("run: a written conversation_id beside its checkpoint is refused")
        << QByteArray(R"({"conversation_id":"@OTHER_CONV","checkpoint_id":"@OTHER"})") << true << 403
        << QStringLiteral("checkpoint_not_owned") << false << false;
    // Without a run there is no conversation to compare with, so a checkpoint of any conversation
    // can be restored by its id.
    QTest::newRow("no run: a checkpoint id of any conversation")
        << QByteArray(R"({"checkpoint_id":"@OTHER"})") << false << 200 << QString() << false << true;
    // The argument that is ignored inside a run is used here: the latest checkpoint of the named
    // conversation is taken.
    QTest::newRow("no run: conversation_id names the conversation")
        << QByteArray(R"({"conversation_id":"@OTHER_CONV"})") << false << 200 << QString() << false << true;
}

void TestRivodeAgentState::adoptOwnership()
{
    QFETCH(QByteArray, args);
    QFETCH(bool, inRun);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(bool, ownRestored);
    QFETCH(bool, otherRestored);
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(rig.permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // The checkpoint store outlives each row. Fresh ids make sure that "the latest checkpoint" of
    // a conversation is the one made in this row.
    const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString own = QStringLiteral("own-") + unique;
    const QString other = QStringLiteral("other-") + unique;

    // One turn of each conversation changed one file; one loose turn another.
    const auto turn = [&](const QString &conversation, const QString &file) {
        // The file and the unique part together keep the task ids of the three turns apart.
        const QString task = QStringLiteral("task-") + file + unique;
        const QString id = store->beginTurn(conversation, task);
        if (!writeAll(rig.path(file), "before"))
            return QString();
        // Must come while the file still reads "before", since that content is what a restore
        // writes back.
        store->capturePath(conversation, &rig.workspace, file, task);
        store->finishTurn(id);
        if (!writeAll(rig.path(file), "after"))
            return QString();
        // What the turn's change left, as the agent's file tools record it.
        const QByteArray left("after");
        for (const AgentFileSnapshot &snapshot : store->checkpoint(id).files)
            store->noteChange(conversation, snapshot.absolutePath, &left);
        // Writing a file may fail, in which case an empty id is returned. The check after the
        // three turns catches that for all of them.
        return id;
    };
    const QString ownCheckpoint = turn(own, QStringLiteral("own.txt"));
    const QString otherCheckpoint = turn(other, QStringLiteral("other.txt"));
    const QString looseCheckpoint = turn(QString(), QStringLiteral("loose.txt"));
    QVERIFY(!ownCheckpoint.isEmpty() && !otherCheckpoint.isEmpty() && !looseCheckpoint.isEmpty());
    // Shows that the checkpoint without a conversation did capture its file. Otherwise the row
    // that refuses it would concern an empty checkpoint.
    QCOMPARE(store->checkpoint(looseCheckpoint).files.size(), 1);

    // @OTHER_CONV has to be replaced before @OTHER, which is its beginning. The other way round,
    // the placeholder would become the checkpoint's id followed by "_CONV".
    args.replace("@OWN", ownCheckpoint.toUtf8());
    args.replace("@OTHER_CONV", other.toUtf8());
    args.replace("@OTHER", otherCheckpoint.toUtf8());
    args.replace("@LOOSE", looseCheckpoint.toUtf8());
    const ToolResult result = rig.call(QStringLiteral("Adopt"), object(args), inRun ? own : QString());
    QCOMPARE(result.status, status);
    QCOMPARE(result.errorCode, code);
    QCOMPARE(result.ok, status == 200);
    // Each accepted row restores exactly one of the two checkpoints, so the flag for the own file
    // is enough to tell which id the result must name.
    if (result.ok)
        QCOMPARE(result.data.value(QStringLiteral("checkpoint_id")).toString(),
                 ownRestored ? ownCheckpoint : otherCheckpoint);
    QCOMPARE(readAll(rig.path(QStringLiteral("own.txt"))), ownRestored ? QByteArray("before") : QByteArray("after"));
    QCOMPARE(readAll(rig.path(QStringLiteral("other.txt"))), otherRestored ? QByteArray("before") : QByteArray("after"));
    // No row may restore this file: the loose checkpoint is either refused or not asked for.
    QCOMPARE(readAll(rig.path(QStringLiteral("loose.txt"))), QByteArray("after"));
}

// ---- Definitions ----

void TestRivodeAgentState::definitionsAndEffects()
{
    Rig rig;
    // One row per tool. The two that write files also need the fs.write permission; the others
    // declare neither effects nor permissions. Timeouts are in milliseconds.
    const struct {
        const char *name;
        ToolEffects effects;
        QStringList permissions;
        int timeoutMs;
    } rows[] = {
        {"TodoWrite", {}, {}, 5000},
        {"ReadTodos", {}, {}, 5000},
        {"SwitchMode", {}, {}, 5000},
        {"CreatePlan", ToolEffect::WritesFiles, {QStringLiteral("fs.write")}, 10000},
        {"Adopt", ToolEffect::WritesFiles, {QStringLiteral("fs.write")}, 30000},
        {"SendFinalSummary", {}, {}, 30000},
        {"SendToUser", {}, {}, 30000},
        {"SendMessage", {}, {}, 30000},
        {"CommunicateUpdate", {}, {}, 30000},
    };
    // A tool added to this group needs a row above, as the loop covers the listed names and does
    // not notice an unlisted one.
    for (const auto &row : rows) {
        const ToolDefinition def = rig.registry.definition(QString::fromLatin1(row.name));
        QCOMPARE(def.name, QString::fromLatin1(row.name));
        QCOMPARE(def.effects, row.effects);
        QCOMPARE(def.requiredPermissions, row.permissions);
        QCOMPARE(def.defaultTimeoutMs, row.timeoutMs);
        QCOMPARE(def.category, QStringLiteral("agent"));
        QVERIFY(!def.supportsCancellation);
        QVERIFY(!def.description.isEmpty());
    }
    const ToolDefinition adopt = rig.registry.definition(QStringLiteral("Adopt"));
    // The schema names no arguments, although the tests above pass checkpoint_id and
    // conversation_id through the registry and have them honoured. Undeclared arguments therefore
    // have to get past the schema check.
    QCOMPARE(adopt.inputSchema, object(R"({"type":"object","properties":{}})"));
    QCOMPARE(adopt.requiredWorkspaceCapabilities, QStringList{QStringLiteral("fs")});
    // The same holds for id_filter of ReadTodos: the schema does not mention it, yet the tool
    // reads it.
    QCOMPARE(rig.registry.definition(QStringLiteral("ReadTodos")).inputSchema.value(QStringLiteral("properties")).toObject(),
             QJsonObject());
}

VORLEX_TEST_MAIN(TestRivodeAgentState)
#include "tst_rivodeagentstate.moc"
