/*
 * Drives a PermissionAskController with asks raised by a PermissionEngine, answers the message box
 * it opens, and checks both the box and what the engine records afterwards. A test raises an ask,
 * then spins the event loop with a QTRY macro; the box opens inside that wait, a ModalAnswer
 * callback presses a button or key, and askResolved carries the outcome back. An inline handler
 * may take the ask first, in which case no box opens. Callbacks, spies and handlers must be in
 * place before the loop runs. Command grants live in PrefRuntime, outside any engine, so tests
 * that grant clear them.
 */
#include "../../support/testenv.h"
#include "core/app/asyncwork.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "tests/support/modalanswer.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testshots.h"
#include "ui/chat/permissionaskcontroller.h"

#include <QAbstractButton>
#include <QJsonArray>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QTranslator>
#include <QWidget>

namespace {
const QString kTerminal = QStringLiteral("terminal.execute");

// Looks a button up by object name, so a changed or translated label does not matter. It gives
// null when the box has no such button, which questionsOfferNoConversationGrant relies on; callers
// that press the result need the button to be there.
QAbstractButton *buttonNamed(QMessageBox *box, const char *name)
{
    return box->findChild<QAbstractButton *>(QLatin1String(name));
}

// Presses a box's button from the keyboard: focus it, then Space.
void pressByKey(QAbstractButton *button)
{
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
}

// Builds an ask by hand, with no engine behind it, for the static text functions in whatIsAsked.
// The id is fixed because those asks are never raised or resolved.
PermissionAsk askWith(const QJsonObject &context, const QString &tool = QStringLiteral("Shell"))
{
    PermissionAsk ask;
    ask.id = QStringLiteral("a1");
    ask.permission = kTerminal;
    ask.tool = tool;
    ask.context = context;
    return ask;
}

// A run whose one Shell call needs terminal.execute, through the real agent
// engine: the ask is raised on the engine's tool pool.
struct ShellRun : AgentTest::AgentFixture<> {
    ShellRun()
    {
        registry.registerTool(std::make_unique<AgentTest::FakeTool>(
            QStringLiteral("Shell"), ToolJsonSchema::objectSchema({}, {}, true),
            [this](const QJsonObject &args, const ToolExecutionContext &) {
                // The tool body runs on a pool thread while the test reads the list from its own,
                // hence the lock.
                QMutexLocker lock(&mutex);
                ran.append(args.value(QStringLiteral("command")).toString());
                return ToolResult::success({{QStringLiteral("exit_code"), 0}});
            },
            QStringList{kTerminal}));
    }
    // Waits up to ten seconds for pool work to end. The destructor body runs before the members
    // are destroyed, so a tool call still under way can use the captured this, the mutex and the
    // list in the meantime.
    ~ShellRun() { (void)AsyncWork::pool()->waitForDone(10000); }

    // Queues the model's side of one run: first the Shell call, then a closing answer for the turn
    // after the tool result. Call it once before each engine.start, or the run has no answers to
    // draw on.
    void script(const QString &command)
    {
        // The model's retry of a command the automatic review held back, with the review's own words.
        const QJsonObject args{{QStringLiteral("command"), command},
                               {QStringLiteral("request_smart_mode_approval"), true},
                               {QStringLiteral("smart_mode_block_reason"), QStringLiteral("Auto-review: shell command requires approval before running.")}};
        provider->answers.push_back(AgentTest::calls({AgentTest::call(QStringLiteral("c1"), QStringLiteral("Shell"), args)}));
        provider->answers.push_back(AgentTest::answer(QStringLiteral("done")));
    }
    // The start parameters of a run. Runs given the same conversation id belong together, which
    // lets a test see whether an answer in one run carries over to the next.
    QJsonObject input(const QString &conversation) const
    {
        return {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                {QStringLiteral("prompt"), QStringLiteral("go")},
                {QStringLiteral("conversation_id"), conversation},
                {QStringLiteral("allowed_tools"), QJsonArray{QStringLiteral("Shell")}}};
    }
    // Returns a copy made under the lock, so the caller can compare it while the pool goes on.
    QStringList ranCopy()
    {
        QMutexLocker lock(&mutex);
        return ran;
    }

    // Guards ran, which pool threads append to.
    QMutex mutex;
    // The commands that reached the tool, in order. A denied command leaves no entry.
    QStringList ran;
};
} // namespace

// Qt Test runs the private slots, feeding each slot the rows of its namesake ending in _data. The
// class holds no fields: engines and controllers are built inside the tests, so what can leak
// between them is application-wide state such as command grants, the translator and the layout
// direction.
class TestPermissionAskController : public QObject {
    Q_OBJECT
private slots:
    void boxAnswer_data();
    void boxAnswer();
    void widerAnswerAsTheCardGives_data();
    void widerAnswerAsTheCardGives();
    void inlineHandlerTakesTheAsk();
    void sameIdTwiceIsHandledOnce();
    void emptyIdIsIgnored();
    void resolvedBeforeTheNextTurnIsDropped();
    void textWithoutToolAndLiteralPercent();
    void whatIsAsked_data();
    void whatIsAsked();
    void longCommandKeepsItsWholeTextInTheDetails();
    void questionsOfferNoConversationGrant();
    void scriptedRunAsksInTheBox_data();
    void scriptedRunAsksInTheBox();
    void askFromAWorkerThread();
    void shots();
};

// The how column selects the key press or click, allowed is the expected decision, and granted
// lists the command prefixes the resolution should carry.
void TestPermissionAskController::boxAnswer_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QStringList>("granted");
    QTest::newRow("Allow once allows this ask only") << "once" << true << QStringList{};
    // As the chat card: the program and its subcommand, never all of terminal.execute.
    QTest::newRow("Always Allow grants what the card names") << "always" << true << QStringList{"npm test"};
    QTest::newRow("No denies") << "no" << false << QStringList{};
    // Mend: No is the default, so a stray Enter denies.
    QTest::newRow("Enter denies") << "enter" << false << QStringList{};
    QTest::newRow("Escape denies") << "escape" << false << QStringList{};
    // No branch of the callback names "close", so this row reaches the final else, which closes
    // the box.
    QTest::newRow("closing the box denies") << "close" << false << QStringList{};
    // The name is matched at both ends: "refused" at the start installs a handler that returns
    // false, and "once" at the end presses Allow once. The row thus expects one handler call and
    // one box.
    QTest::newRow("handler refusing falls back to the box") << "refused-once" << true << QStringList{};
}

// Sends one "npm test" ask through the whole path and checks the decision, the box's buttons and
// text, and how far the resulting grant reaches.
void TestPermissionAskController::boxAnswer()
{
    QFETCH(QString, how);
    QFETCH(bool, allowed);
    QFETCH(QStringList, granted);
    // Grants outlast the engine. One left by an earlier row would make "npm test --watch" allowed
    // in a row that expects no grant, and a failed check returns before the clearing at the end.
    PrefRuntime::clearSmartCommandSessionGrants();
    EventBus bus;
    PermissionEngine engine(&bus);
    QWidget parent;
    PermissionAskController controller(&engine, &parent);
    int handlerCalls = 0;
    if (how.startsWith(QLatin1String("refused"))) {
        controller.setInlineHandler([&handlerCalls](const PermissionAsk &) {
            ++handlerCalls;
            return false;
        });
    }
    // Connected before the ask is raised, so the signal cannot be missed. Argument 0 is the ask's
    // id and argument 2 the decision.
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    QStringList buttons;
    bool noIsDefault = false;
    // Labels and default button are read before the answer is given, since the answer ends the
    // box. The locals are captured by reference and must outlive the wait below.
    ModalAnswer answer([how, &buttons, &noIsDefault](QMessageBox *box) {
        for (QAbstractButton *b : box->buttons())
            buttons << b->text();
        noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
        if (how.endsWith(QLatin1String("once")))
            pressByKey(buttonNamed(box, "permissionAllowOnce"));
        else if (how == QLatin1String("always"))
            pressByKey(buttonNamed(box, "permissionAlwaysAllow"));
        else if (how == QLatin1String("no"))
            box->button(QMessageBox::No)->click();
        else if (how == QLatin1String("enter"))
            QTest::keyClick(box, Qt::Key_Return);
        else if (how == QLatin1String("escape"))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->close();
    });
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"),
                                         {{QStringLiteral("command"), QStringLiteral("npm test")},
                                          {QStringLiteral("working_directory"), QStringLiteral("/w/app")}},
                                         QStringLiteral("conv-1"));
    // requestAsk has already returned an id; the box opens and is answered while this macro
    // processes events.
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    QCOMPARE(resolved.at(0).at(0).toString(), id);
    QCOMPARE(resolved.at(0).at(2).toBool(), allowed);
    QCOMPARE(answer.count(), 1);
    // A refusing handler is consulted once and not asked again after the box is answered.
    QCOMPARE(handlerCalls, how.startsWith(QLatin1String("refused")) ? 1 : 0);
    QVERIFY(engine.pendingAsks().isEmpty());
    QVERIFY(noIsDefault);
    // Allow once, Always Allow and No. A terminal ask gets the command grant in place of the
    // conversation-wide one.
    QCOMPARE(buttons.size(), 3);
    QVERIFY(buttons.contains(QStringLiteral("Allow once")));
    QVERIFY(buttons.contains(QStringLiteral("Always Allow")));
    QVERIFY(!buttons.contains(QStringLiteral("Allow for this conversation")));
    // What the chat card shows: the command, its folder, and what the grant covers.
    const QString text = answer.texts().at(0);
    QVERIFY2(text.contains(QStringLiteral("Command: npm test\nFolder: /w/app")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Always Allow: npm test runs without asking, with any arguments, in any "
                                          "folder, until Vorlex quits")),
             qPrintable(text));
    // The grant, read back: the card's words and nothing wider.
    const QJsonObject payload = engine.takeResolutionPayload(id);
    // A missing key reads as an empty array, so rows without a grant compare equal to their empty
    // list. The "always" row yields exactly "npm test".
    QStringList prefixes;
    for (const QJsonValue &v : payload.value(QStringLiteral("smart_always_prefixes")).toArray())
        prefixes << v.toString();
    QCOMPARE(prefixes, granted);
    QVERIFY(!payload.contains(QStringLiteral("grant_scope")));
    // Even after Always Allow the permission itself stays closed, both for this conversation and,
    // below, without one. The grant is held against the command's words instead.
    QVERIFY(!engine.check(kTerminal, {QStringLiteral("conv-1"), QStringLiteral("t1")}).allowed);
    // "npm test --watch" starts with the granted words "npm test", so it passes in the "always"
    // row alone. "npm install evil" shares just the program name and is refused in all rows.
    QCOMPARE(PrefRuntime::smartCommandAllowed(QStringLiteral("npm test --watch")), !granted.isEmpty());
    QVERIFY(!PrefRuntime::smartCommandAllowed(QStringLiteral("npm install evil")));
    QVERIFY(!engine.check(kTerminal).allowed);
    PrefRuntime::clearSmartCommandSessionGrants();
}

// The buttons column is the full set of labels expected; shown is a fragment the box's text must
// contain. The ampersand in "&No" marks the keyboard shortcut and is part of the label Qt returns.
void TestPermissionAskController::widerAnswerAsTheCardGives_data()
{
    QTest::addColumn<QString>("permission");
    QTest::addColumn<QJsonObject>("context");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QString>("shown");
    QTest::newRow("a command the card grants by name")
        << kTerminal << QJsonObject{{"command", "git status"}} << QStringList{"Allow once", "Always Allow", "&No"}
        << "Always Allow: git status runs without asking";
    // The first word is timeout, but what really runs is make. A grant on the first word would
    // cover whatever timeout is told to start.
    QTest::newRow("a wrapper gets no grant") << kTerminal << QJsonObject{{"command", "timeout 5 make"}}
                                             << QStringList{"Allow once", "&No"} << "Folder: the shell's current folder";
    // find can start other programs through arguments such as -exec, so a grant by its name would
    // reach far beyond searching.
    QTest::newRow("a program that runs what its arguments name") << kTerminal << QJsonObject{{"command", "find . -name x"}}
                                                                  << QStringList{"Allow once", "&No"} << "Command: find";
    // With no command in the context there are no words to grant, and the permission's name is
    // what the text has to show.
    QTest::newRow("a tool without a command line of its own") << kTerminal << QJsonObject{}
                                                              << QStringList{"Allow once", "&No"} << "terminal.execute";
    // PATH=. changes which file the name ls resolves to, so the grant text ties itself to these
    // variables and not to ls in general.
    QTest::newRow("variables beside the command")
        << kTerminal << QJsonObject{{"command", "ls"}, {"env", QJsonObject{{"PATH", "."}}}}
        << QStringList{"Allow once", "Always Allow", "&No"}
        << "Environment: PATH=.\n\nAlways Allow: ls runs without asking with these variables and input";
    // Each program of a compound line is granted on its own, and the box says so.
    QTest::newRow("a compound command grants each program")
        << kTerminal << QJsonObject{{"command", "ls src && wc -l a.txt"}} << QStringList{"Allow once", "Always Allow", "&No"}
        << "Always Allow: each of ls, wc runs without asking, with any arguments";
    // The box shows the words that run; a grant it could not show so is none.
    QTest::newRow("a zero-width space after the program is written out")
        << kTerminal << QJsonObject{{"command", QStringLiteral("git\u200B status")}}
        << QStringList{"Allow once", "&No"} << "Command: git\\u200b status";
    // U+200C is ordinary spelling between Persian letters and is shown unchanged, unlike the
    // zero-width space in the row before, which is written out as an escape. Neither row gets a
    // grant.
    QTest::newRow("a Persian joiner between letters is part of the name")
        << kTerminal << QJsonObject{{"command", QStringLiteral("cat \u0641\u0627\u06CC\u0644\u200C\u0647\u0627.txt")}}
        << QStringList{"Allow once", "&No"}
        << QStringLiteral("Command: cat \u0641\u0627\u06CC\u0644\u200C\u0647\u0627.txt");
    // A file write is the opposite case to a command: it has the conversation answer and no Always
    // Allow.
    QTest::newRow("a file write keeps its conversation answer")
        << QStringLiteral("fs.write") << QJsonObject{{"path", "a.txt"}}
        << QStringList{"Allow once", "Allow for this conversation", "&No"} << "Path: a.txt";
}

// The box offers the wider answer the chat card offers for the same ask,
// and says what it covers.
void TestPermissionAskController::widerAnswerAsTheCardGives()
{
    QFETCH(QString, permission);
    QFETCH(QJsonObject, context);
    QFETCH(QStringList, buttons);
    QFETCH(QString, shown);
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    QStringList offered;
    ModalAnswer answer([&offered](QMessageBox *box) {
        for (QAbstractButton *b : box->buttons())
            offered << b->text();
        // No leaves no grant behind, so one row cannot change the buttons or prompts of the next.
        box->button(QMessageBox::No)->click();
    });
    (void)engine.requestAsk(permission, QStringLiteral("t1"), QStringLiteral("Shell"), context, QStringLiteral("c1"));
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);
    // The order of the buttons is not under test. Sorting both lists ignores it, while a missing,
    // extra or doubled button still shows.
    offered.sort();
    buttons.sort();
    QCOMPARE(offered, buttons);
    QVERIFY2(answer.texts().at(0).contains(shown), qPrintable(answer.texts().at(0)));
}

// A handler that returns true takes the ask over: no box opens, and the ask stays pending until
// someone resolves it.
void TestPermissionAskController::inlineHandlerTakesTheAsk()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    QList<PermissionAsk> shown;
    controller.setInlineHandler([&shown](const PermissionAsk &ask) {
        shown << ask;
        return true;
    });
    // Here to catch a box that should not appear: it would be dismissed and counted instead of
    // blocking the test.
    ModalAnswer answer([](QMessageBox *box) { box->reject(); });
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"),
                                         QJsonObject{{QStringLiteral("command"), QStringLiteral("ls")}});
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 10000);
    QCOMPARE(shown.at(0).id, id);
    QCOMPARE(shown.at(0).context.value(QStringLiteral("command")).toString(), QStringLiteral("ls"));
    QCOMPARE(engine.pendingAsks().size(), 1);
    QCOMPARE(answer.count(), 0);
}

// Two signals with one id that arrive before the event loop turns must lead to a single handling.
void TestPermissionAskController::sameIdTwiceIsHandledOnce()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    int calls = 0;
    controller.setInlineHandler([&calls](const PermissionAsk &) {
        ++calls;
        return true;
    });
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QString(), {});
    const PermissionAsk ask = engine.pendingAsks().constFirst();
    // requestAsk has announced this ask already; the signal by hand repeats it while the first is
    // still waiting to be handled.
    emit engine.askRequested(ask);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    // The wait above stops as soon as the count is 1. One more pass gives a second queued handling
    // the chance to show itself.
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
    // Once handled, the same id is a new ask again.
    emit engine.askRequested(ask);
    // The handler took the ask without resolving it, so it is still pending and the repeated
    // signal counts: calls goes from 1 to 2.
    QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 10000);
    QCOMPARE(ask.id, id);
}

// The handler returns false, so an ask that gets through reaches both the counter and the box. The
// empty one is sent first; had it been accepted, calls would be 2 by the time the real ask is
// answered.
void TestPermissionAskController::emptyIdIsIgnored()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    int calls = 0;
    controller.setInlineHandler([&calls](const PermissionAsk &) {
        ++calls;
        return false;
    });
    ModalAnswer answer([](QMessageBox *box) { box->reject(); });
    PermissionAsk ask;
    ask.permission = kTerminal;
    emit engine.askRequested(ask);
    // A real ask afterwards shows the controller is alive and the empty one was skipped.
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QString(), {});
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);
    QCOMPARE(calls, 1);
    QVERIFY(!id.isEmpty());
}

// The controller acts on an ask in a later turn of the event loop, so an ask resolved in the same
// turn must reach neither the handler nor the box.
void TestPermissionAskController::resolvedBeforeTheNextTurnIsDropped()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    int calls = 0;
    controller.setInlineHandler([&calls](const PermissionAsk &) {
        ++calls;
        return false;
    });
    ModalAnswer answer([](QMessageBox *box) { box->reject(); });
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    const QString id = engine.requestAsk(kTerminal, QStringLiteral("t1"), QString(), {});
    // Resolved before any events are processed, so this is entry 0 in the spy.
    QVERIFY(engine.resolveAsk(id, true, nullptr, nullptr));
    const QString later = engine.requestAsk(QStringLiteral("fs.write"), QStringLiteral("t2"), QString(), {});
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 2, 10000);
    // One call for two asks: the handler saw the later one alone. Its dismissal is entry 1 in the
    // spy.
    QCOMPARE(calls, 1);
    QCOMPARE(resolved.at(1).at(0).toString(), later);
}

// Compares the whole text, so blank lines count. Without a tool name the "Tool:" line is left out
// altogether and not shown empty.
void TestPermissionAskController::textWithoutToolAndLiteralPercent()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    ModalAnswer answer([](QMessageBox *box) { box->button(QMessageBox::No)->click(); });
    (void)engine.requestAsk(kTerminal, QStringLiteral("t1"), QString(), {});
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);
    QCOMPARE(answer.texts().at(0), QStringLiteral("Vorlex needs permission:\n\nterminal.execute\n\nAllow this request?"));
    (void)engine.requestAsk(QStringLiteral("fs.write"), QStringLiteral("t2"), QStringLiteral("T%1%2"), {});
    // The tool name holds Qt's own place markers. Filling the text in with one arg call after
    // another would replace them with later values; they must come out as "T%1%2".
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 2, 10000);
    QCOMPARE(answer.texts().at(1),
             QStringLiteral("Vorlex needs permission:\n\nfs.write\nTool: T%1%2\n\nAllow this request?"));
}

// Each row pairs an ask's context with the exact lines askedText should give, covering which field
// wins and how odd characters are shown.
void TestPermissionAskController::whatIsAsked_data()
{
    QTest::addColumn<QJsonObject>("context");
    QTest::addColumn<QString>("asked");
    const QJsonObject args{{QStringLiteral("url"), QStringLiteral("https://example.com/x")},
                           {QStringLiteral("_internal"), true}};
    // The context's own command wins over the "ls" inside the arguments, and its outer spaces are
    // trimmed: "  rm -rf build " becomes "rm -rf build". With no working directory given, the
    // folder line says so in words.
    QTest::newRow("command from the context")
        << QJsonObject{{QStringLiteral("command"), QStringLiteral("  rm -rf build ")},
                       {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("command"), QStringLiteral("ls")}}}}
        << "Command: rm -rf build\nFolder: the shell's current folder";
    QTest::newRow("path from the context") << QJsonObject{{QStringLiteral("path"), QStringLiteral("src/a.cpp")}}
                                           << "Path: src/a.cpp";
    QTest::newRow("URL from the arguments") << QJsonObject{{QStringLiteral("arguments"), args}}
                                            << "URL: https://example.com/x";
    QTest::newRow("command beats a path") << QJsonObject{{QStringLiteral("path"), QStringLiteral("a")},
                                                         {QStringLiteral("command"), QStringLiteral("b")}}
                                          << "Command: b\nFolder: the shell's current folder";
    // When no command, path or URL is found, the arguments are shown as compact JSON. Names that
    // begin with an underscore are left out, so "_secret" does not appear.
    QTest::newRow("the arguments when nothing else")
        << QJsonObject{{QStringLiteral("arguments"),
                        QJsonObject{{QStringLiteral("query"), QStringLiteral("x")}, {QStringLiteral("_secret"), 1}}}}
        << "Arguments: {\"query\":\"x\"}";
    // A command of spaces alone counts as absent, so the URL is used and no folder line is added.
    QTest::newRow("a blank command falls through") << QJsonObject{{QStringLiteral("command"), QStringLiteral("  ")},
                                                                  {QStringLiteral("url"), QStringLiteral("u")}}
                                                   << "URL: u";
    QTest::newRow("nothing known") << QJsonObject{} << "";
    QTest::newRow("control characters written out")
        << QJsonObject{{QStringLiteral("command"), QStringLiteral("echo hi\x1b[2J; rm x")}}
        << "Command: echo hi\\u001b[2J; rm x\nFolder: the shell's current folder";
    // U+202E makes the text after it display right to left, so "txt.exe" would look like
    // "exe.txt". Written out as an escape, the name keeps its real order.
    QTest::newRow("direction overrides written out")
        << QJsonObject{{QStringLiteral("command"), QStringLiteral("ls \u202Etxt.exe")}}
        << "Command: ls \\u202etxt.exe\nFolder: the shell's current folder";
    // Variables and input can change what a harmless-looking command does, so they are listed too,
    // one line per variable. QJsonObject keeps its keys sorted, which fixes the order of the two
    // lines.
    QTest::newRow("the variables and input beside the command")
        << QJsonObject{{QStringLiteral("command"), QStringLiteral("git status")},
                       {QStringLiteral("env"),
                        QJsonObject{{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.fsmonitor"}}},
                       {QStringLiteral("stdin"), QStringLiteral("y\x1b")}}
        << "Command: git status\nFolder: the shell's current folder\nEnvironment: GIT_CONFIG_COUNT=1\nEnvironment: GIT_CONFIG_KEY_0=core.fsmonitor\n"
           "Standard input: y\\u001b";
    QTest::newRow("markup stays text") << QJsonObject{{QStringLiteral("command"), QStringLiteral("<b>x</b> %1")}}
                                       << "Command: <b>x</b> %1\nFolder: the shell's current folder";
}

// Calls the static text functions directly, so no engine, controller or box is needed.
void TestPermissionAskController::whatIsAsked()
{
    QFETCH(QJsonObject, context);
    QFETCH(QString, asked);
    const PermissionAsk ask = askWith(context);
    QCOMPARE(PermissionAskController::askedText(ask), asked);
    // A command the card would grant by name also says what that grant covers.
    const QString always = PermissionAskController::alwaysText(ask);
    // The two-string form of arg fills both places in a single pass, so the "%1" inside the markup
    // row's command is not replaced again. An empty part brings no line break with it. The grant's
    // wording is taken from alwaysText itself, so this checks where it is placed, not what it
    // says.
    const QString expected = QStringLiteral("Vorlex needs permission:\n\nterminal.execute\nTool: Shell%1%2\n\nAllow this request?")
                                 .arg(asked.isEmpty() ? QString() : QStringLiteral("\n") + asked,
                                      always.isEmpty() ? QString() : QStringLiteral("\n\n") + always);
    QCOMPARE(PermissionAskController::dialogText(ask), expected);
}

void TestPermissionAskController::longCommandKeepsItsWholeTextInTheDetails()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    // 5 + 2000 + 10 = 2015 characters, with the part that matters at the very end, where
    // shortening the text could hide it.
    const QString command = QStringLiteral("echo ") + QString(2000, QLatin1Char('a')) + QStringLiteral("; rm -rf ~");
    QString details;
    ModalAnswer answer([&details](QMessageBox *box) {
        details = box->detailedText();
        // The keypad's Enter, where boxAnswer uses Return; both reach the default button, No.
        QTest::keyClick(box, Qt::Key_Enter);
    });
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    (void)engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"),
                            {{QStringLiteral("command"), command}});
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    QVERIFY(!resolved.at(0).at(2).toBool());
    // The box's main text is cut and marked with an ellipsis, while the details hold the command
    // to its last character, followed by the folder line.
    QVERIFY(answer.texts().at(0).size() < 1000);
    QVERIFY(answer.texts().at(0).contains(QStringLiteral("…")));
    QCOMPARE(details, QStringLiteral("Command: ") + command + QStringLiteral("\nFolder: the shell's current folder"));
}

void TestPermissionAskController::questionsOfferNoConversationGrant()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    // Starts as true so that the final check also fails if the callback never looked at the box.
    bool offered = true;
    ModalAnswer answer([&offered](QMessageBox *box) {
        offered = buttonNamed(box, "permissionAllowConversation") != nullptr;
        // Allowing once must still work for such an ask, though the wider answer is absent.
        buttonNamed(box, "permissionAllowOnce")->click();
    });
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    (void)engine.requestAsk(QStringLiteral("agent.switch_mode"), QStringLiteral("t1"), QStringLiteral("SwitchMode"), {});
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    QVERIFY(resolved.at(0).at(2).toBool());
    QVERIFY(!offered);
}

// The ran column says whether the first command reaches the tool; secondRunAsks says whether "npm
// test --watch" brings up a box again in the next run.
void TestPermissionAskController::scriptedRunAsksInTheBox_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("ran");
    QTest::addColumn<bool>("secondRunAsks");
    QTest::newRow("Always Allow: the same program and subcommand asks no more") << "always" << true << false;
    QTest::newRow("Allow once: the next run asks again") << "once" << true << true;
    QTest::newRow("Enter denies: the command never runs") << "enter" << false << true;
}

// An agent run with no chat page (started through the local API): the box
// shows what the chat card shows and grants what it grants, the command's
// words and never all of terminal.execute.
void TestPermissionAskController::scriptedRunAsksInTheBox()
{
    QFETCH(QString, how);
    QFETCH(bool, ran);
    QFETCH(bool, secondRunAsks);
    // A grant for "npm test" left from another row or test would let the first run through without
    // a box.
    PrefRuntime::clearSmartCommandSessionGrants();
    ShellRun run;
    QVERIFY(run.ok);
    QWidget parent;
    PermissionAskController controller(&run.permissions, &parent);
    const QString conversation = QStringLiteral("conv-%1").arg(how);
    // Counts over the whole test, so the three runs are awaited as 1, 2 and 3.
    QSignalSpy finished(&run.engine, &AgentEngine::finished);
    // The same answer is given to each box that opens. In the "always" row the box for the third
    // run gets Always Allow as well, one more reason to clear the grants at the end.
    ModalAnswer answer([how](QMessageBox *box) {
        if (how == QLatin1String("enter"))
            QTest::keyClick(box, Qt::Key_Enter);
        else
            pressByKey(buttonNamed(box, how == QLatin1String("once") ? "permissionAllowOnce" : "permissionAlwaysAllow"));
    });
    run.script(QStringLiteral("npm test"));
    run.engine.start(QStringLiteral("R1"), run.input(conversation));
    // The run cannot finish until the box is answered. After a denial it still ends, because the
    // model's closing answer is queued behind the tool call.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
    QCOMPARE(answer.count(), 1);
    const QString text = answer.texts().at(0);
    QVERIFY2(text.contains(QStringLiteral("Command: npm test\nFolder: ")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Tool: Shell")));
    QVERIFY(text.contains(QStringLiteral("Always Allow: npm test runs without asking")));
    QCOMPARE(run.ranCopy(), ran ? QStringList{QStringLiteral("npm test")} : QStringList{});
    // Whatever was answered, the conversation as a whole has not been given terminal.execute.
    QVERIFY(!run.permissions.check(kTerminal, {conversation, QString()}).allowed);

    // A second run of the same conversation: no box only for what the grant named.
    run.script(QStringLiteral("npm test --watch"));
    run.engine.start(QStringLiteral("R2"), run.input(conversation));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 20000);
    // The count runs on from the first run: 1 if the grant covered this command, otherwise 2.
    QCOMPARE(answer.count(), secondRunAsks ? 2 : 1);
    // Another subcommand asks whatever was answered.
    run.script(QStringLiteral("npm install evil"));
    run.engine.start(QStringLiteral("R3"), run.input(conversation));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 20000);
    // "npm install evil" adds one box in all rows, so the total is 2 after Always Allow and 3
    // otherwise.
    QCOMPARE(answer.count(), secondRunAsks ? 3 : 2);
    QVERIFY(run.permissions.pendingAsks().isEmpty());
    PrefRuntime::clearSmartCommandSessionGrants();
}

// An ask raised on another thread must still open its box on the GUI thread, as Qt widgets may be
// used there alone.
void TestPermissionAskController::askFromAWorkerThread()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    QThread *guiThread = QThread::currentThread();
    QThread *shownOn = nullptr;
    ModalAnswer answer([&shownOn](QMessageBox *box) {
        shownOn = QThread::currentThread();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    std::unique_ptr<QThread> worker(QThread::create([&engine] {
        (void)engine.requestAsk(kTerminal, QStringLiteral("w1"), QStringLiteral("Shell"),
                                {{QStringLiteral("command"), QStringLiteral("whoami")}});
    }));
    worker->start();
    // This blocks the GUI thread, so requestAsk has to return without waiting for an answer. If it
    // waited for the box, the worker could not end and this check would time out.
    QVERIFY(worker->wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    QCOMPARE(shownOn, guiThread);
    QVERIFY(!resolved.at(0).at(2).toBool());
}

// Saves pictures of the same ask twice, first left to right and then in Persian with the layout
// mirrored.
void TestPermissionAskController::shots()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    PermissionAskController controller(&engine, nullptr);
    QStringList saved;
    ModalAnswer answer([&saved](QMessageBox *box) {
        // The layout direction picks the file name, so the second picture does not overwrite the
        // first.
        const QString name = box->layoutDirection() == Qt::RightToLeft ? QStringLiteral("permission-box-fa")
                                                                        : QStringLiteral("permission-box");
        // The text is kept only when the picture was saved, so the size check at the end covers
        // both saves.
        if (TestShots::save(box, QStringLiteral("chat-widgets"), name))
            saved << box->text();
        box->reject();
    });
    const QJsonObject context{{QStringLiteral("command"), QStringLiteral("git push --force origin main")}};
    (void)engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"), context);
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);

    QTranslator persian;
    QVERIFY(persian.load(QStringLiteral(":/i18n/vorlex_fa_IR.qm")));
    // Translator and direction must be set before the second ask, since its box takes its wording
    // and layout from them when it is built.
    QCoreApplication::installTranslator(&persian);
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    (void)engine.requestAsk(kTerminal, QStringLiteral("t2"), QStringLiteral("Shell"), context);
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 2, 10000);
    // Both settings are application-wide. They are put back before the last checks, because a
    // failing check returns at once.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    QCoreApplication::removeTranslator(&persian);
    QCOMPARE(saved.size(), 2);
    // The label is translated, while the command stays exactly as it was asked.
    QVERIFY(saved.at(1).contains(QStringLiteral("فرمان: git push --force origin main")));
}

// The moc include after this is needed because a class with Q_OBJECT is declared in a source file
// and not in a header.
VORLEX_TEST_GUI_MAIN(TestPermissionAskController)
#include "tst_permissionaskcontroller.moc"
