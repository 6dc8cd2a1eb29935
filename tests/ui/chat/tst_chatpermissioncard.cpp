// The chat page's permission card over the application's real permission
// engine: every kind of ask as the card shows it, the answers as the engine
// receives them, and asks that arrive while another is on the card.

#include "app/vorlexapp.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/workspace/agentchangereview.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chat/chatpage.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// The tests share one application object, so permissions, grants and settings changed through it
// in one test are still there in the next unless cleanup() takes them back.
VorlexApp *app()
{
    return VorlexApp::instance();
}

// Text that does not parse gives a null document, and object() on that gives an empty object. A
// typo in a row's JSON therefore shows up as a card with missing details, not as a parse error.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The search starts at the card, not the page, so a button of the same object name elsewhere on
// the page is not picked up. Hidden buttons are found too, which kinds() needs to check that the
// quiet button is hidden. An unknown name gives null.
QPushButton *button(ChatPage *page, const char *name)
{
    return page->findChild<QWidget *>(QStringLiteral("permissionCard"))->findChild<QPushButton *>(QLatin1String(name));
}

// Heading, details and the words of the grant sit in one label separated by newlines, so a single
// comparison covers the whole wording of an ask and the order of its lines.
QString cardText(ChatPage *page)
{
    return page->findChild<QLabel *>(QStringLiteral("permissionCardTitle"))->text();
}

} // namespace

// Most tests take the same path: newPage() shows a page for m_conversation, ask() files a request
// with the engine and hands it to that page, and the test then answers through the card, the
// keyboard or the engine. What the engine, the page and the settings hold afterwards is compared.
// Pages are local to a test and are gone before cleanup() runs, while the engine and the settings
// live on, which is why cleanup() has to undo grants.
class TestChatPermissionCard final : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before the tests and runs cleanup() after every test function, and
    // after every data row where there are rows. A slot named with _data fills the rows of the
    // slot it is named after.
    void initTestCase();
    void cleanup();

    void kinds_data();
    void kinds();
    void answers_data();
    void answers();
    void questionsAnswered();
    void secondAskWaitsItsTurn();
    void askResolvedElsewhereLeavesTheCard();
    void keyboardAnswerReturnsToTheComposer_data();
    void keyboardAnswerReturnsToTheComposer();
    void otherKeyboardAnswersReturnToTheComposer_data();
    void otherKeyboardAnswersReturnToTheComposer();
    void cardLeavingWithTheFocusReturnsToTheComposer_data();
    void cardLeavingWithTheFocusReturnsToTheComposer();
    void pictures();

private:
    // Gives null when the window never gets exposed, so callers check the result before using it.
    std::unique_ptr<ChatPage> newPage();
    // Asks the engine as the conversation under test and shows it on page.
    QString ask(ChatPage *page, const QString &permission, const QString &tool, const QJsonObject &context);

    // Set once in initTestCase() and then left alone. The page, the asks and the scope checked in
    // answers() must all name this same conversation, or a grant would be looked up where it was
    // not given.
    QString m_conversation;
};

// A failed check here makes Qt Test skip the test functions, so none of them runs with an empty
// conversation id.
void TestChatPermissionCard::initTestCase()
{
    m_conversation = app()->agentSessions()->create(QStringLiteral("Card"));
    QVERIFY(!m_conversation.isEmpty());
}

// Runs after failed rows as well, so it assumes nothing about how far a test got.
void TestChatPermissionCard::cleanup()
{
    // The test's page is already destroyed here, so denying what is left does not bring another
    // card up. An ask left pending would stand in the way of the next test, since ask() reuses the
    // same run name and the engine keeps one ask per permission and run.
    PermissionEngine *engine = app()->permissionEngine();
    for (const PermissionAsk &pending : engine->pendingAsks())
        (void)engine->resolveAsk(pending.id, false, nullptr, nullptr);
    // The scope checks in answers() compare against the decision found at the start of a row, so a
    // grant left over from an earlier row would shift that starting point.
    for (const char *id : {"network.access", "terminal.execute", "fs.write"})
        engine->revoke(QLatin1String(id));
    // The network row of answers() leaves a grant for this conversation, and the conversation is
    // shared by all tests.
    engine->clearConversationGrants(m_conversation);
    // Without this, a prefix remembered in one row would still allow commands in the next. The
    // plain "git status" that one row expects to be refused is the kind of command that could then
    // pass.
    PrefRuntime::clearSmartCommandSessionGrants();
    // Passes an invalid QVariant, not false. The mode switch row of answers() expects to find true
    // here, which would prove nothing if an earlier run of that answer had left it set.
    app()->settings()->setPreference(QStringLiteral("auto_approve_mode_transitions"), QVariant());
}

// The page has to be shown for real: isVisible() is false for a child of a hidden window, and the
// focus tests need a window that can become active.
std::unique_ptr<ChatPage> TestChatPermissionCard::newPage()
{
    auto page = std::make_unique<ChatPage>(app()->uiServices(), m_conversation);
    page->resize(640, 720);
    page->show();
    // QVERIFY returns without a value, so it cannot be used in a function that returns a pointer.
    // The null result carries the failure to the caller's own QVERIFY.
    if (!QTest::qWaitForWindowExposed(page.get()))
        return nullptr;
    // Lets events queued by showing the window, such as layout requests, run before a test looks
    // at the widgets.
    QCoreApplication::processEvents();
    return page;
}

// Requests the ask from the engine first, then finds the pending entry with the returned id and
// presents that, so the card works on the engine's own record and not on one built by the test. If
// the engine keeps no pending entry under the id, nothing is presented here, and the callers'
// comparison with activeAskId() is what notices.
QString TestChatPermissionCard::ask(ChatPage *page, const QString &permission, const QString &tool,
                                    const QJsonObject &context)
{
    PermissionEngine *engine = app()->permissionEngine();
    // The run name "card-task" must match the one in the scope that answers() checks.
    const QString id = engine->requestAsk(permission, QStringLiteral("card-task"), tool, context, m_conversation);
    for (const PermissionAsk &pending : engine->pendingAsks()) {
        if (pending.id == id)
            page->presentPermissionAsk(pending);
    }
    return id;
}

// The context column is JSON text as a tool would send it, and label is the full text of the card.
// An empty always means that the third button must be hidden, not that it has no text.
void TestChatPermissionCard::kinds_data()
{
    QTest::addColumn<QString>("permission");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("primary");
    QTest::addColumn<QString>("deny");
    QTest::addColumn<QString>("always");

    // An empty list of questions still brings up a card that can be submitted or skipped, under a
    // general heading because the context gives no title.
    QTest::newRow("question without questions") << "agent.ask_question" << "AskQuestion" << R"({"questions":[]})"
                                                << "Agent needs your input" << "Submit answers" << "Skip" << "";
    // With no target in the context the card says "(unknown)" and the button stays a plain
    // "Accept". The next row has a target, and there the button names it as well: "Accept · plan".
    QTest::newRow("mode switch without target") << "agent.switch_mode" << "SwitchMode" << "{}"
                                                << "Accept mode switch?\nFrom: agent → To: (unknown)" << "Accept"
                                                << "Reject" << "Always allow mode switches";
    QTest::newRow("mode switch with target and explanation")
        << "agent.switch_mode" << "SwitchMode" << R"({"arguments":{"target_mode_id":"plan","explanation":"Needs a plan"}})"
        << "Accept mode switch?\nFrom: agent → To: plan\nNeeds a plan" << "Accept · plan" << "Reject"
        << "Always allow mode switches";
    // The context has no name, so the card takes one from the file name and drops only the last
    // suffix: login.plan.md becomes "login.plan". The full path still follows on its own line.
    QTest::newRow("plan confirmation named by its path")
        << "agent.plan_confirm" << "CreatePlan" << R"({"path":"/tmp/plans/login.plan.md"})"
        << "Build this plan?\nPlan: login.plan\n/tmp/plans/login.plan.md\n"
           "Accept switches to Agent mode and implements the plan. Reject keeps Plan mode."
        << "Build" << "Reject" << "";
    // The permission is process.execute, yet this is not a shell card: what is shown depends on
    // the tool as well. The third button opens settings here and grants nothing.
    QTest::newRow("mcp authentication")
        << "process.execute" << "McpAuth" << R"({"namespace":"github","mcp_tool":"issues"})"
        << "MCP authentication required\nServer: github · issues\nOpen Settings → MCP to set credentials, then Retry."
        << "Retry" << "Skip" << "Open MCP settings";
    // Details may sit under "arguments", as here, or at the top level, as in the next row, and the
    // card must read both. The description is wrapped in U+2068 and U+2069, a directional isolate,
    // so right-to-left text in it cannot reorder what stands around it. The offered grant is two
    // words, "npm run", and not the whole line.
    QTest::newRow("shell command from the arguments")
        << "terminal.execute" << "Shell" << R"({"arguments":{"command":"npm run build","description":"Build it"}})"
        << "Shell needs approval\nDescription: \u2068Build it\u2069\nCommand:\nnpm run build\nFolder: the shell's current folder\nAlways Allow: npm run runs without asking, with any arguments, in any folder, until Vorlex quits" << "Allow" << "Deny"
        << "Always Allow";
    QTest::newRow("direction override in a command is written out")
        << "terminal.execute" << "Shell" << "{\"command\":\"ls \u202Efdp.exe\"}"
        // A word that is not plain gets no grant.
        << "Shell needs approval\nCommand:\nls \\u202efdp.exe\nFolder: the shell's current folder" << "Allow" << "Deny" << "";
    // A compound line grants each program on its own: ls alone runs unasked too.
    QTest::newRow("a compound command grants each program")
        << "terminal.execute" << "Shell" << R"({"command":"ls src && wc -l a.txt"})"
        << "Shell needs approval\nCommand:\nls src && wc -l a.txt\nFolder: the shell's current folder\nAlways Allow: each "
           "of ls, wc runs without asking, with any arguments, in any folder, until Vorlex quits"
        << "Allow" << "Deny" << "Always Allow";
    // Characters that draw nothing are written out, and such a command gets
    // no grant: the card could not show the words it would hold.
    QTest::newRow("a zero-width space after the program is written out")
        << "terminal.execute" << "Shell" << "{\"command\":\"git\u200B status\"}"
        << "Shell needs approval\nCommand:\ngit\\u200b status\nFolder: the shell's current folder" << "Allow" << "Deny"
        << "";
    // U+2060 has no width, so the program would read as npm on the card although it is a different
    // word. It is written out, and no grant is offered for it.
    QTest::newRow("a word joiner inside the program is written out")
        << "terminal.execute" << "Shell" << "{\"command\":\"np\u2060m test\"}"
        << "Shell needs approval\nCommand:\nnp\\u2060m test\nFolder: the shell's current folder" << "Allow" << "Deny"
        << "";
    // U+2028 breaks the line when text is drawn, which would make the rest of the command look
    // like a separate line of the card.
    QTest::newRow("a line separator is written out")
        << "terminal.execute" << "Shell" << "{\"command\":\"ls\u2028rm -rf x\"}"
        << "Shell needs approval\nCommand:\nls\\u2028rm -rf x\nFolder: the shell's current folder" << "Allow" << "Deny"
        << "";
    // Git reads settings from GIT_CONFIG_* variables, and core.fsmonitor can name a program to
    // run, so "git status" alone would not tell what is being allowed. The card therefore lists
    // the variables and the input, and the grant's wording says that it holds only with them.
    QTest::newRow("shell command with the variables and input it runs with")
        << "terminal.execute" << "terminal.execute"
        << R"({"command":"git status","env":{"GIT_CONFIG_COUNT":"1","GIT_CONFIG_KEY_0":"core.fsmonitor",
              "GIT_CONFIG_VALUE_0":"touch M; false"},"stdin":"line one\nline two"})"
        << "Shell needs approval\nCommand:\ngit status\nFolder: the shell's current folder\nEnvironment:\nGIT_CONFIG_COUNT=1\n"
           "GIT_CONFIG_KEY_0=core.fsmonitor\nGIT_CONFIG_VALUE_0=touch M; false\nStandard input:\nline one\nline two"
           "\nAlways Allow: git status runs without asking with these variables and input, with any arguments, in any folder, until Vorlex quits"
        << "Allow" << "Deny" << "Always Allow";
    // The value is not masked: whoever answers sees exactly what the process will receive. The
    // grant speaks of "variables and input" even though this ask has no input, so one wording
    // serves both cases.
    QTest::newRow("a secret in a variable is shown as it is")
        << "terminal.execute" << "terminal.execute" << R"({"command":"npm run deploy","env":{"API_TOKEN":"sk-live-42"}})"
        << "Shell needs approval\nCommand:\nnpm run deploy\nFolder: the shell's current folder\nEnvironment:\nAPI_TOKEN=sk-live-42\nAlways Allow: npm run runs without asking with these variables and input, with any arguments, in any folder, until Vorlex quits" << "Allow"
        << "Deny"
        << "Always Allow";
    // make runs what its arguments name (--eval, -f): no grant by its name.
    QTest::newRow("a program that runs what its arguments name gets no grant")
        << "terminal.execute" << "terminal.execute" << R"({"command":"make deploy"})"
        << "Shell needs approval\nCommand:\nmake deploy\nFolder: the shell's current folder" << "Allow"
        << "Deny"
        << "";
    // The escape character in A is followed by a terminal's clear-screen code, and the input holds
    // a direction override. Both are written out. Unlike an odd character in the command itself,
    // these do not cost the command its grant: "cat" is a plain word and can still be named.
    QTest::newRow("control characters beside the command are written out")
        << "terminal.execute" << "terminal.execute"
        << "{\"command\":\"cat\",\"env\":{\"A\":\"x\\u001b[2Jy\"},\"stdin\":\"ok\u202Etxt.exe\"}"
        << "Shell needs approval\nCommand:\ncat\nFolder: the shell's current folder\nEnvironment:\nA=x\\u001b[2Jy\nStandard input:\nok\\u202etxt.exe"
           "\nAlways Allow: cat runs without asking with these variables and input, with any arguments, in any folder, until Vorlex quits"
        << "Allow" << "Deny" << "Always Allow";
    // The input is 2100 characters long. The card keeps the first 2000 and states the remaining
    // 100, so a cut text cannot pass for the whole.
    QTest::newRow("a long input is cut and says by how much")
        << "terminal.execute" << "terminal.execute"
        << (QStringLiteral(R"({"command":"sh","stdin":")") + QString(2100, QLatin1Char('a')) + QStringLiteral(R"("})"))
        << (QStringLiteral("Shell needs approval\nCommand:\nsh\nFolder: the shell's current folder\nStandard input:\n") + QString(2000, QLatin1Char('a'))
            + QStringLiteral("… (100 more characters)"))
        // "sh" runs what it is given: no grant without the script's name.
        << "Allow" << "Deny" << "";
    // Only a reason is given, so there is no command line, no folder line and no program that a
    // grant could name.
    QTest::newRow("smart block without command has no always")
        << "terminal.execute" << "Shell" << R"({"interaction":"smart_mode","smart_mode_block_reason":"Deletes files"})"
        << "Shell needs approval\n\u2068Deletes files\u2069" << "Allow" << "Deny" << "";
    // A directional isolate ends with its paragraph, so one pair around the whole reason would
    // cover only the first line. Each line gets its own pair.
    QTest::newRow("a reason of several lines keeps each line's order")
        << "terminal.execute" << "Shell"
        << R"({"interaction":"smart_mode","smart_mode_block_reason":"Writes outside.\nTouches the network."})"
        << "Shell needs approval\n\u2068Writes outside.\u2069\n\u2068Touches the network.\u2069" << "Allow" << "Deny"
        << "";
    // The title from the context becomes the heading, and an empty tool name falls back to
    // "network".
    QTest::newRow("network with only a title") << "network.access" << "" << R"({"title":"Fetch it"})"
                                               << "Fetch it\nTool: network" << "Allow" << "Deny"
                                               << "Always allow network";
    // The same permission as in the row above, but a command in the context turns it into a shell
    // card, and what may be remembered is then the program, curl, and not network access as a
    // whole.
    QTest::newRow("network with a command is a shell card")
        << "network.access" << "Shell" << R"({"command":"curl x"})"
        << "Shell needs approval\nCommand:\ncurl x\nFolder: the shell's current folder\nAlways Allow: curl runs without asking, with any arguments, in any folder, until Vorlex quits"
        << "Allow" << "Deny" << "Always Allow";
    QTest::newRow("file delete") << "fs.delete" << "Delete" << R"({"path":"a.txt"})"
                                 << "Delete file?\na.txt\nTool: Delete" << "Delete" << "Deny" << "";
    // The path is found under "arguments", and the empty tool name is shown as "file".
    QTest::newRow("file write without tool") << "fs.write" << "" << R"({"arguments":{"path":"b.txt"}})"
                                             << "Write file?\nb.txt\nTool: file" << "Allow write" << "Deny" << "";
    QTest::newRow("write inside .git") << "fs.write_git" << "Write"
                                       << R"({"interaction":"fs_write_git","path":".git/hooks/pre-commit"})"
                                       << "Write inside .git?\n.git/hooks/pre-commit\n"
                                          "git runs programs that its config and hooks name.\nTool: Write"
                                       << "Allow write" << "Deny" << "";
    // A missing remote is shown as origin once a branch is known. In the next row neither is
    // given, and the details line is left out entirely instead of showing origin alone.
    QTest::newRow("git push with only a branch") << "git.push" << "GitPush" << R"({"branch":"topic"})"
                                                 << "Git push?\nRemote: origin · Branch: topic" << "Push" << "Deny"
                                                 << "";
    QTest::newRow("git push alone") << "git.push" << "" << "{}" << "Git push?" << "Push" << "Deny" << "";
    // A permission without a card of its own is shown by its id, with "tool" in place of the empty
    // tool name.
    QTest::newRow("any other") << "package.install" << "" << "{}"
                               << "Permission required: package.install\nTool: tool\nAllow for this session?"
                               << "Allow" << "Deny" << "";
}

// Nothing is answered here. The ask stays pending when the row ends, and cleanup() denies it.
void TestChatPermissionCard::kinds()
{
    QFETCH(QString, permission);
    QFETCH(QString, tool);
    QFETCH(QString, context);
    QFETCH(QString, label);
    QFETCH(QString, primary);
    QFETCH(QString, deny);
    QFETCH(QString, always);
    auto page = newPage();
    QVERIFY(page);
    const QString id = ask(page.get(), permission, tool, object(context.toUtf8().constData()));
    // Checked before the wording, so that a card which never took this ask fails here and not on a
    // text difference.
    QCOMPARE(page->activeAskId(), id);
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("permissionCard"))->isVisible());
    QCOMPARE(cardText(page.get()), label);
    QCOMPARE(button(page.get(), "primaryButton")->text(), primary);
    QCOMPARE(button(page.get(), "ghostButton")->text(), deny);
    // The text is compared only when the button should be visible; while it is hidden, its text
    // does not matter to this test.
    QPushButton *alwaysButton = button(page.get(), "chatPermissionQuiet");
    QCOMPARE(alwaysButton->isVisible(), !always.isEmpty());
    if (!always.isEmpty())
        QCOMPARE(alwaysButton->text(), always);
}

// click is the object name of the button to press, and payload is what the engine must hand over
// afterwards, with "{}" for nothing extra. smartAllowed and smartRefused are commands tried after
// the answer, to measure how far a grant reaches in both directions.
void TestChatPermissionCard::answers_data()
{
    QTest::addColumn<QString>("permission");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("click");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QStringList>("smartAllowed");
    QTest::addColumn<QStringList>("smartRefused");
    QTest::addColumn<bool>("conversationGranted");

    const QStringList none;
    // Both the whole line and the bare program must still need an ask afterwards. The leading
    // spaces check that neither form is remembered with or without them.
    QTest::newRow("one-time allow of a command grants nothing")
        << "terminal.execute" << "Shell" << R"({"command":"  rm -rf build"})" << "primaryButton" << true << "{}" << none
        << QStringList{"rm -rf build", "rm"} << false;
    // A write whose context happens to carry a command must not lead to that command being
    // remembered.
    QTest::newRow("one-time allow of a write with a command grants nothing")
        << "fs.write" << "Write" << R"({"arguments":{"command":"touch x"}})" << "primaryButton" << true << "{}" << none
        << QStringList{"touch x"} << false;
    QTest::newRow("deny grants nothing") << "terminal.execute" << "Shell" << R"({"command":"make"})" << "ghostButton"
                                         << false << "{}" << none << QStringList{"make"} << false;
    // The grant is "npm run", so "npm run lint" passes too. The refused commands mark its edges:
    // "npmx run" differs in a whole word, "npm test" is another subcommand, an option between the
    // two words breaks the match, and in "npm run build; rm x" the second command has no grant.
    QTest::newRow("always remembers the program and its subcommand")
        << "terminal.execute" << "Shell" << R"({"command":"  npm run build"})" << "chatPermissionQuiet" << true
        << R"({"smart_always_prefixes":["npm run"]})" << QStringList{"npm run build", "npm run lint"}
        << QStringList{"npmx run", "npm test", "npm --prefix /tmp run build", "npm run build; rm x"} << false;
    // The two programs are remembered separately, so they also pass in another order and with
    // another operator: "wc -l b.txt | ls". One ungranted segment is enough for a refusal, as in
    // "ls; rm x". The last command starts with the granted wc and is refused all the same; its
    // backslashes stand in a raw string and reach the check as typed.
    QTest::newRow("always on each segment of a compound command")
        << "terminal.execute" << "Shell" << R"({"command":"ls src && wc -l a.txt"})" << "chatPermissionQuiet" << true
        << R"({"smart_always_prefixes":["ls","wc"]})" << QStringList{"wc -l b.txt | ls"}
        << QStringList{"ls; rm x", R"(wc \044\050touch X\051)"} << false;
    // The first word has 90 characters and must be remembered in full. A command whose first word
    // has only 80 of them is refused, which would fail if the word were cut short or compared by
    // its beginning.
    QTest::newRow("always on a long first word grants that word")
        << "terminal.execute" << "Shell" << (QStringLiteral(R"({"command":")") + QString(90, QLatin1Char('a')) + QStringLiteral(R"( b"})"))
        << "chatPermissionQuiet" << true
        << (QStringLiteral(R"({"smart_always_prefixes":[")") + QString(90, QLatin1Char('a')) + QStringLiteral(R"("]})"))
        << QStringList{QString(90, QLatin1Char('a')) + QStringLiteral(" b")}
        << QStringList{QString(80, QLatin1Char('a')) + QStringLiteral(" b")} << false;
    // The payload names "git status", yet the same command without the variables and input is
    // refused, because the grant is tied to them.
    QTest::newRow("always beside variables and input covers the command only with them")
        << "terminal.execute" << "terminal.execute"
        << R"({"command":"git status","env":{"GIT_CONFIG_COUNT":"1"},"stdin":"y"})" << "chatPermissionQuiet" << true
        << R"({"smart_always_prefixes":["git status"]})" << none << QStringList{"git status", "git log"} << false;
    // Taken as a pattern, "r*" would cover both rm and rsync. The command is allowed this once and
    // the payload stays empty. QAbstractButton::click() works on a hidden button too, so this
    // holds whether or not the card offers the grant.
    QTest::newRow("always on a wildcard word grants no pattern")
        << "terminal.execute" << "Shell" << R"({"command":"r* -rf x"})" << "chatPermissionQuiet" << true << "{}"
        << none << QStringList{"rm -rf x", "rsync a b"} << false;
    // The engine is told the reach of the grant through grant_scope. answers() then checks that
    // this conversation has it and another one does not.
    QTest::newRow("always network is for this conversation")
        << "network.access" << "WebFetch" << R"({"url":"https://example.com"})" << "chatPermissionQuiet" << true
        << R"({"grant_scope":"conversation"})" << none << none << true;
    // Nothing goes into the payload: the lasting effect is a preference, which answers() reads at
    // its end.
    QTest::newRow("mode switch always sets its preference")
        << "agent.switch_mode" << "SwitchMode" << R"({"target_mode_id":"plan"})" << "chatPermissionQuiet" << true
        << "{}" << none << none << false;
}

// Presses one button and then checks the result from several sides: the card, the engine's signal,
// the payload, the remembered commands, the permission in three scopes, and the settings.
void TestChatPermissionCard::answers()
{
    QFETCH(QString, permission);
    QFETCH(QString, tool);
    QFETCH(QString, context);
    QFETCH(QString, click);
    QFETCH(bool, allowed);
    QFETCH(QString, payload);
    QFETCH(QStringList, smartAllowed);
    QFETCH(QStringList, smartRefused);
    QFETCH(bool, conversationGranted);
    PermissionEngine *engine = app()->permissionEngine();
    auto page = newPage();
    QVERIFY(page);
    // Read before the ask, since it is the value that the decisions after the answer are measured
    // against.
    const PermissionCatalog::Decision globalBefore = engine->check(permission).decision;
    // Put at a known value first, so that finding "default" at the end shows that the answer did
    // not write it.
    app()->settings()->setPreference(QStringLiteral("auto_run_network_access"), QStringLiteral("default"));
    // The spy must exist before the click, as it records only signals sent after it was created.
    QSignalSpy resolved(engine, &PermissionEngine::askResolved);
    const QString id = ask(page.get(), permission, tool, object(context.toUtf8().constData()));
    QCOMPARE(page->activeAskId(), id);
    button(page.get(), click.toLatin1().constData())->click();
    // The card empties with the click itself, while the engine's signal may arrive later. The card
    // is therefore checked at once and the signal is waited for.
    QVERIFY(page->activeAskId().isEmpty());
    QVERIFY(!page->findChild<QWidget *>(QStringLiteral("permissionCard"))->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    // The first argument of the signal is the ask's id and the third is whether it was allowed.
    QCOMPARE(resolved.at(0).at(0).toString(), id);
    QCOMPARE(resolved.at(0).at(2).toBool(), allowed);
    // Compared as JSON objects, so the order of keys in the row does not matter.
    QCOMPARE(engine->takeResolutionPayload(id), object(payload.toUtf8().constData()));
    for (const QString &command : smartAllowed)
        QVERIFY2(PrefRuntime::smartCommandAllowed(command), qPrintable(command));
    for (const QString &command : smartRefused)
        QVERIFY2(!PrefRuntime::smartCommandAllowed(command), qPrintable(command));
    // The same conversation and run that ask() used, against a pair that shares neither. A grant
    // for the conversation must show in the first and not in the second.
    const PermissionScope mine{m_conversation, QStringLiteral("card-task")};
    const PermissionScope other{QStringLiteral("another-conversation"), QStringLiteral("other-task")};
    // Where no grant is expected, the decision must equal the starting one and is not assumed to
    // be a refusal.
    QCOMPARE(engine->check(permission, mine).decision,
             conversationGranted ? PermissionCatalog::Allow : globalBefore);
    // No answer on the card widens the permission beyond its conversation.
    QCOMPARE(engine->check(permission).decision, globalBefore);
    QCOMPARE(engine->check(permission, other).decision, globalBefore);
    if (permission == QLatin1String("agent.switch_mode"))
        QCOMPARE(app()->settings()->boolPref(QStringLiteral("auto_approve_mode_transitions")), true);
    // "Always allow network" holds for this conversation until the program
    // quits, as its words say: no setting that outlives the run is written.
    if (permission == QLatin1String("network.access"))
        QCOMPARE(app()->settings()->stringPref(QStringLiteral("auto_run_network_access")), QStringLiteral("default"));
}

// The second question has no options, so it puts nothing on the card and is left out of the
// answer, while the questions around it keep their own ids.
void TestChatPermissionCard::questionsAnswered()
{
    PermissionEngine *engine = app()->permissionEngine();
    auto page = newPage();
    QVERIFY(page);
    const QString id = ask(page.get(), QStringLiteral("agent.ask_question"), QStringLiteral("AskQuestion"),
                           object(R"({"title":"Pick","questions":[
                               {"id":"q1","prompt":"Colour?","options":[{"id":"r","label":"Red"},{"id":"g","label":"Green"}]},
                               {"id":"q2","prompt":"Nothing to pick","options":[]},
                               {"id":"q3","prompt":"Size?","options":[{"id":"s","label":"Small"}]}]})"));
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("askQuestionHost"))->isVisible());
    const auto options = page->findChildren<QRadioButton *>(QStringLiteral("askQuestionOption"));
    // Two options from q1, none from q2 and one from q3.
    QCOMPARE(options.size(), 3);
    // The letter in front belongs to the displayed text only; the answer carries the option's id.
    QCOMPARE(options.at(0)->text(), QStringLiteral("A  Red"));
    QCOMPARE(options.at(1)->text(), QStringLiteral("B  Green"));
    // The first option starts out chosen. That is why q3 is answered with "s" below although the
    // test never clicks it.
    QVERIFY(options.at(0)->isChecked());
    options.at(1)->click();
    QSignalSpy resolved(engine, &PermissionEngine::askResolved);
    button(page.get(), "primaryButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    QCOMPARE(engine->takeResolutionPayload(id),
             object(R"({"answers":[{"id":"q1","selected_option_ids":["g"]},{"id":"q3","selected_option_ids":["s"]}]})"));
    // Objects released with deleteLater() wait for an event that processEvents() does not deliver
    // at this loop level. Sending it here makes the check below see the real end state.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(page->findChildren<QRadioButton *>(QStringLiteral("askQuestionOption")).isEmpty());
}

// The two asks use different permissions, because the engine keeps one ask per permission and run
// and would not hold two alike.
void TestChatPermissionCard::secondAskWaitsItsTurn()
{
    PermissionEngine *engine = app()->permissionEngine();
    auto page = newPage();
    QVERIFY(page);
    QSignalSpy resolved(engine, &PermissionEngine::askResolved);
    const QString first = ask(page.get(), QStringLiteral("fs.write"), QStringLiteral("Write"), object(R"({"path":"a"})"));
    const QString second =
        ask(page.get(), QStringLiteral("git.push"), QStringLiteral("GitPush"), object(R"({"branch":"b"})"));
    // Presenting the shown ask again, or the queued one again, adds nothing.
    for (const PermissionAsk &pending : engine->pendingAsks())
        page->presentPermissionAsk(pending);
    // The later ask must neither replace the one being read nor change its text, or a click meant
    // for one request would answer another.
    QCOMPARE(page->activeAskId(), first);
    QCOMPARE(page->queuedAskIds(), QStringList{second});
    QCOMPARE(cardText(page.get()), QStringLiteral("Write file?\na\nTool: Write"));
    // Denying the first brings up the second within the click, so the card is checked without
    // waiting. The engine's signal is waited for after that.
    button(page.get(), "ghostButton")->click();
    QCOMPARE(page->activeAskId(), second);
    QVERIFY(page->queuedAskIds().isEmpty());
    QCOMPARE(cardText(page.get()), QStringLiteral("Git push?\nRemote: origin · Branch: b"));
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    QCOMPARE(resolved.at(0).at(0).toString(), first);
    QCOMPARE(resolved.at(0).at(2).toBool(), false);
    // Allowing the second after denying the first shows that each answer goes to the ask that was
    // on the card at the time.
    button(page.get(), "primaryButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 2, 10000);
    QCOMPARE(resolved.at(1).at(0).toString(), second);
    QCOMPARE(resolved.at(1).at(2).toBool(), true);
    QVERIFY(engine->pendingAsks().isEmpty());
    QVERIFY(page->activeAskId().isEmpty());
}

// The answers go straight to the engine and the card is never touched. There is no waiting here,
// so the page has to follow before resolveAsk() returns.
void TestChatPermissionCard::askResolvedElsewhereLeavesTheCard()
{
    PermissionEngine *engine = app()->permissionEngine();
    auto page = newPage();
    QVERIFY(page);
    // The contexts are empty, since only the order of the ids matters here.
    const QString first = ask(page.get(), QStringLiteral("fs.write"), QStringLiteral("Write"), {});
    const QString second = ask(page.get(), QStringLiteral("fs.delete"), QStringLiteral("Delete"), {});
    const QString third = ask(page.get(), QStringLiteral("git.push"), QStringLiteral("GitPush"), {});
    QCOMPARE(page->queuedAskIds(), (QStringList{second, third}));
    // A queued ask answered in a dialog leaves the queue.
    QVERIFY(engine->resolveAsk(second, true, nullptr, nullptr));
    // Removing an ask from the middle must leave the shown one in place and keep the rest of the
    // queue.
    QCOMPARE(page->queuedAskIds(), QStringList{third});
    QCOMPARE(page->activeAskId(), first);
    // The shown ask answered elsewhere gives the card to the next.
    QVERIFY(engine->resolveAsk(first, false, nullptr, nullptr));
    QCOMPARE(page->activeAskId(), third);
    QVERIFY(page->queuedAskIds().isEmpty());
    // With nothing queued behind it, the last ask takes the card away with it.
    QVERIFY(engine->resolveAsk(third, false, nullptr, nullptr));
    QVERIFY(page->activeAskId().isEmpty());
    QVERIFY(!page->findChild<QWidget *>(QStringLiteral("permissionCard"))->isVisible());
}

// One row per button, because an answer hides whichever button holds the focus, and Qt then moves
// the focus on its own unless the page places it.
void TestChatPermissionCard::keyboardAnswerReturnsToTheComposer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("key");
    QTest::newRow("allow with Space") << "primaryButton" << int(Qt::Key_Space);
    QTest::newRow("deny with Space") << "ghostButton" << int(Qt::Key_Space);
    QTest::newRow("always with Space") << "chatPermissionQuiet" << int(Qt::Key_Space);
}

// A card answered from the keyboard hands the focus back to the composer,
// or to the next card's Allow when another ask waits its turn.
void TestChatPermissionCard::keyboardAnswerReturnsToTheComposer()
{
    QFETCH(QString, name);
    QFETCH(int, key);
    auto page = newPage();
    QVERIFY(page);
    // focusWidget() is null while no window of the application is active, so the focus checks
    // below mean nothing until this one is.
    page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(page.get(), 10000));
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    QVERIFY(prompt);
    // A change waits for review below the card, its Undo All next in line.
    FileChangeRecord change;
    // The review strip gives Qt a visible button to move the focus to when the card goes. Without
    // it, a focus that wandered off could go unnoticed.
    change.path = QStringLiteral("notes.txt");
    change.absolutePath = QDir::temp().filePath(QStringLiteral("vorlex-card-focus-notes.txt"));
    change.before = QStringLiteral("a\n");
    change.after = QStringLiteral("b\n");
    change.conversationId = m_conversation;
    page->upsertReviewChange(change);
    // The strip must be on screen before the ask comes, so that it is a possible target when the
    // card is answered.
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QPushButton *>(QStringLiteral("chatReviewUndoAll"))->isVisible(), 10000);
    // A program a grant may name, so the card offers all three answers.
    (void)ask(page.get(), QStringLiteral("terminal.execute"), QStringLiteral("Shell"), object(R"({"command":"curl x"})"));
    (void)ask(page.get(), QStringLiteral("fs.write"), QStringLiteral("Write"), object(R"({"path":"a"})"));
    // Visibility is checked because a hidden button cannot take the focus, and the wait below
    // would then only time out.
    QPushButton *first = button(page.get(), name.toLatin1().constData());
    QVERIFY(first && first->isVisible());
    first->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), first, 10000);
    // A push button acts when Space is released; keyClick() sends both the press and the release.
    QTest::keyClick(first, Qt::Key(key));
    // The next ask's card takes the focus on its Allow.
    QTRY_VERIFY_WITH_TIMEOUT(!page->activeAskId().isEmpty() && page->queuedAskIds().isEmpty(), 10000);
    QPushButton *allow = button(page.get(), "primaryButton");
    // Allow is pressed only once it really has the focus, so the second answer follows the path of
    // someone who never touches the mouse.
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), allow, 10000);
    QTest::keyClick(allow, Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(page->activeAskId().isEmpty(), 10000);
    // No ask is left, so this time the focus has to end in the composer.
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), prompt, 10000);
}

// The values of how choose the branch in the test below, so a row added here needs a branch there.
void TestChatPermissionCard::otherKeyboardAnswersReturnToTheComposer_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a question's option picked by Space, sent by the card's button") << "question";
    QTest::newRow("a plan built from its strip's Build") << "plan strip";
}

// Answered from the keyboard elsewhere than the card's own row of buttons,
// the focus goes back to the composer too, not to whatever Qt finds next.
void TestChatPermissionCard::otherKeyboardAnswersReturnToTheComposer()
{
    QFETCH(QString, how);
    auto page = newPage();
    QVERIFY(page);
    page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(page.get(), 10000));
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    QPushButton *press = nullptr;
    if (how == QLatin1String("question")) {
        (void)ask(page.get(), QStringLiteral("agent.ask_question"), QStringLiteral("AskQuestion"),
                  object(R"({"title":"Pick","questions":[
                      {"id":"q1","prompt":"Colour?","options":[{"id":"r","label":"Red"},{"id":"g","label":"Green"}]}]})"));
        const auto options = page->findChildren<QRadioButton *>(QStringLiteral("askQuestionOption"));
        QCOMPARE(options.size(), 2);
        // The second option is used because the first is already chosen, so the check after Space
        // proves that the key did something.
        options.at(1)->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), options.at(1), 10000);
        QTest::keyClick(options.at(1), Qt::Key_Space);
        QVERIFY(options.at(1)->isChecked());
        // Picking an option does not send the answer, so the card's button still has to be
        // pressed.
        press = button(page.get(), "primaryButton");
    } else {
        // The plan strip is a separate way to answer the same ask. It gets its path from the
        // store, so the path is set there as well as in the ask.
        AgentModeStore::instance()->setLatestPlanPath(m_conversation, QStringLiteral("plans/login.plan.md"));
        (void)ask(page.get(), QStringLiteral("agent.plan_confirm"), QStringLiteral("CreatePlan"),
                  object(R"({"path":"plans/login.plan.md"})"));
        auto *strip = page->findChild<QWidget *>(QStringLiteral("chatPlanStrip"));
        QTRY_VERIFY_WITH_TIMEOUT(strip->isVisible(), 10000);
        // The card's own button also says "Build", so the search is limited to the strip. It goes
        // by the visible text, which ties it to the English wording.
        for (QPushButton *b : strip->findChildren<QPushButton *>()) {
            if (b->isVisible() && b->text() == QLatin1String("Build"))
                press = b;
        }
    }
    // Still null if the strip showed no visible Build button.
    QVERIFY(press && press->isVisible());
    press->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), press, 10000);
    QTest::keyClick(press, Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(page->activeAskId().isEmpty(), 10000);
    // Lets queued focus changes finish, because the focus is compared once below and not waited
    // for.
    QCoreApplication::processEvents();
    QWidget *focus = QApplication::focusWidget();
    // On failure the message names the widget that took the focus, or says "nothing", since the
    // bare comparison would not tell where it went.
    QVERIFY2(focus == prompt, focus ? qPrintable(focus->objectName() + QLatin1Char(' ')
                                                 + QString::fromLatin1(focus->metaObject()->className()))
                                    : "nothing");
}

void TestChatPermissionCard::cardLeavingWithTheFocusReturnsToTheComposer_data()
{
    // The test reads these words by their parts: a start of "elsewhere" means the engine answers,
    // an end of "next" means a second ask is queued, and "click deny" picks the button. Rewording
    // a value changes what its row does.
    QTest::addColumn<QString>("how");
    QTest::newRow("answered elsewhere while its Allow has the focus") << "elsewhere";
    QTest::newRow("answered elsewhere, the next ask takes the card") << "elsewhere, next";
    QTest::newRow("allowed by a click") << "click allow";
    QTest::newRow("denied by a click") << "click deny";
}

// However the card goes while the focus is on it, the focus goes back to the
// composer, the draft there untouched, or to the next card's Allow: never to
// the review strip's Undo All under the card.
void TestChatPermissionCard::cardLeavingWithTheFocusReturnsToTheComposer()
{
    QFETCH(QString, how);
    auto page = newPage();
    QVERIFY(page);
    page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(page.get(), 10000));
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    // The draft is typed before the ask arrives, so the test can tell afterwards whether anything
    // on the way cleared it or typed into it.
    prompt->setFocus();
    QTest::keyClicks(prompt, QStringLiteral("half a thought"));
    FileChangeRecord change;
    change.path = QStringLiteral("notes.txt");
    change.absolutePath = QDir::temp().filePath(QStringLiteral("vorlex-card-leaving-notes.txt"));
    change.before = QStringLiteral("a\n");
    change.after = QStringLiteral("b\n");
    change.conversationId = m_conversation;
    page->upsertReviewChange(change);
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QPushButton *>(QStringLiteral("chatReviewUndoAll"))->isVisible(), 10000);
    const QString id = ask(page.get(), QStringLiteral("fs.write"), QStringLiteral("Write"), object(R"({"path":"a"})"));
    if (how.endsWith(QLatin1String("next")))
        (void)ask(page.get(), QStringLiteral("git.push"), QStringLiteral("GitPush"), object(R"({"branch":"b"})"));
    QPushButton *allow = button(page.get(), "primaryButton");
    QPushButton *deny = button(page.get(), "ghostButton");
    // The focus is put on Allow in all rows, even when Deny is clicked later, so the card always
    // holds the focus when it goes.
    allow->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), allow, 10000);
    if (how.startsWith(QLatin1String("elsewhere")))
        QVERIFY(app()->permissionEngine()->resolveAsk(id, false, nullptr, nullptr));
    else
        QTest::mouseClick(how == QLatin1String("click deny") ? deny : allow, Qt::LeftButton);
    // Waits for a different id and not for an empty one, because in the row with a second ask the
    // card is taken over at once.
    QTRY_VERIFY_WITH_TIMEOUT(page->activeAskId() != id, 10000);
    QCoreApplication::processEvents();
    // allow was looked up while the first ask was shown. Expecting the same pointer for the next
    // ask means that the card keeps its button and only changes its text.
    QWidget *expected = how.endsWith(QLatin1String("next")) ? static_cast<QWidget *>(allow) : prompt;
    QWidget *focus = QApplication::focusWidget();
    QVERIFY2(focus == expected, focus ? qPrintable(focus->objectName() + QLatin1Char(' ')
                                                   + QString::fromLatin1(focus->metaObject()->className()))
                                      : "nothing");
    QCOMPARE(prompt->toPlainText(), QStringLiteral("half a thought"));
    // The row's name becomes part of the picture's name, with dashes for spaces and no commas: the
    // second row ends in "answered-elsewhere-the-next-ask-takes-the-card".
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"),
                            QStringLiteral("card-left-focus-")
                                + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))
                                      .remove(QLatin1Char(','))));
}

// Checks little about the dark pictures beyond their being saved; the wording of the cards is
// covered by kinds(). The right-to-left part at the end does check its text.
void TestChatPermissionCard::pictures()
{
    // Plain string pointers are enough, since the table is filled from literals.
    struct Shot {
        const char *name;
        const char *permission;
        const char *tool;
        const char *context;
    };
    const Shot shots[] = {
        {"card-question", "agent.ask_question", "AskQuestion",
         R"({"questions":[{"id":"q","prompt":"Which database?","options":[{"id":"a","label":"SQLite"},{"id":"b","label":"Postgres"}]}]})"},
        {"card-mode-switch", "agent.switch_mode", "SwitchMode", R"({"target_mode_id":"plan","explanation":"Large change"})"},
        {"card-plan", "agent.plan_confirm", "CreatePlan", R"({"path":"/w/plans/auth.plan.md","name":"Auth"})"},
        {"card-mcp-auth", "process.execute", "McpAuth", R"({"namespace":"github"})"},
        {"card-shell", "terminal.execute", "Shell", R"({"command":"npm run build","description":"Build the app"})"},
        {"card-shell-env-stdin", "terminal.execute", "terminal.execute",
         R"({"command":"git status","env":{"GIT_CONFIG_COUNT":"1","GIT_CONFIG_KEY_0":"core.fsmonitor",
             "GIT_CONFIG_VALUE_0":"touch M; false"},"stdin":"first line\nsecond line"})"},
        {"card-network", "network.access", "WebFetch", R"({"url":"https://example.com/docs"})"},
        {"card-file-delete", "fs.delete", "Delete", R"({"path":"src/old.cpp"})"},
        {"card-write-git", "fs.write_git", "Write", R"({"interaction":"fs_write_git","path":".git/config"})"},
        {"card-git-push", "git.push", "GitPush", R"({"remote":"origin","branch":"main"})"},
        {"card-other", "package.install", "Install", "{}"},
    };
    // Set before the page is created, so the page is built in the dark theme from the start.
    app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    auto page = newPage();
    QVERIFY(page);
    PermissionEngine *engine = app()->permissionEngine();
    for (const Shot &shot : shots) {
        const QString id =
            ask(page.get(), QLatin1String(shot.permission), QLatin1String(shot.tool), object(shot.context));
        // Pending layout and paint work has to run first, or the picture could show the card half
        // laid out.
        QCoreApplication::processEvents();
        QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QLatin1String(shot.name)));
        // The card is cleared first and the ask resolved afterwards, so by the time the engine
        // answers, the page no longer shows it.
        page->clearPermissionCard();
        // The engine keeps one ask per permission and run: the next shot asks anew.
        (void)engine->resolveAsk(id, false, nullptr, nullptr);
    }
    // Changes the language of the whole application, which is why it is set back at the end.
    app()->settings()->setLanguage(QStringLiteral("fa_IR"));
    // The direction may change after setLanguage() returns. It is waited for so that the card is
    // not filled and pictured in the old layout.
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::layoutDirection(), Qt::RightToLeft, 10000);
    // The page was built in English and is kept, so its texts have to be set anew before the ask
    // is shown.
    page->retranslateUi();
    ask(page.get(), QStringLiteral("terminal.execute"), QStringLiteral("Shell"), object(R"({"command":"ls -la"})"));
    QCOMPARE(button(page.get(), "primaryButton")->text(), QCoreApplication::translate("ChatPage", "Allow"));
    // translate() returns the source text when it finds no translation, so the comparison above
    // would pass with an untranslated button. This one rules that out.
    QVERIFY(button(page.get(), "primaryButton")->text() != QStringLiteral("Allow"));
    QCoreApplication::processEvents();
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("card-shell-persian-rtl")));
    app()->settings()->setLanguage(QStringLiteral("en"));
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::layoutDirection(), Qt::LeftToRight, 10000);
}

// app() returns the application as a VorlexApp, so the test's main function is given that type.
// The .moc include after it is needed because a class with Q_OBJECT is declared in this .cpp and
// not in a header.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatPermissionCard)
#include "tst_chatpermissioncard.moc"
