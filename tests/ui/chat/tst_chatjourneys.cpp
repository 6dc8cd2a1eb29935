// Chat journeys in the real window: each turn is streamed by the stand-in
// model service and runs through the provider, the engine and the real tools
// (bash, git, the file tools) before the page and its transcript show it.

#include "core/app/applog.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "core/chat/todostore.h"
#include "core/permissions/permissionengine.h"
#include "tests/support/chatjourney.h"
#include "tests/support/fifogate.h"
#include "tests/support/outputcut.h"
#include "core/settings/modelselection.h"
#include "core/shell/terminalexecutor.h"
#include "ui/chat/agentlistwidget.h"
#include "ui/chat/modelpickertrigger.h"
#include "ui/chrome/sidepanel.h"
#include "ui/git/sourcecontrolwidget.h"
#include "ui/transcript/chaterrormessages.h"
#include "ui/transcript/chatfilechangecard.h"
#include "ui/transcript/chatslimdiffview.h"
#include "ui/transcript/chattoolviewmodel.h"

#include <QAbstractAnimation>
#include <QAccessible>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>
#include <QTextDocumentFragment>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QStringDecoder>
#include <QJsonArray>
#include <QMap>
#include <QMenu>
#include <QScopeGuard>
#include <QStyle>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <functional>

using namespace ChatJourney;
using namespace ModelServiceTest;

namespace {

QJsonObject todos(const QList<std::pair<const char *, const char *>> &items)
{
    QJsonArray list;
    int id = 0;
    for (const auto &[content, status] : items)
        list.append(QJsonObject{{"id", QString::number(++id)}, {"content", content}, {"status", status}});
    return {{"todos", list}, {"merge", false}};
}

bool persianText(const QString &text)
{
    // One letter from U+0600 to U+06FF is enough. A text that mixes both scripts counts as
    // Persian, and a false answer means there is no such letter in it at all, so comparing the
    // result with the wanted language tests both directions.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0x0600 && c.unicode() <= 0x06FF; });
}

// Whether `code` (three characters or more) in the browser's text is laid
// out left to right up to its last character: the cursor places between its
// characters go rightwards. Its two ends meet the prose around it, where a
// cursor place has two positions, so they are not asked.
bool readsLeftToRight(QTextBrowser *browser, const QString &code)
{
    // Finds the first place where the code stands. A text not found, or one too short to have two
    // inner cursor places to compare, is answered with false rather than passed.
    const QTextCursor found = browser->document()->find(code);
    if (found.isNull() || code.size() < 3)
        return false;
    // Positions in the document are turned into positions in the block, which the layout counts
    // in. For "tests/" at position 5 of its block, first is 5 and last is 10, so the places 6 to
    // 10 are asked and the two ends, 5 and 11, are not.
    const QTextBlock block = found.block();
    const int first = found.selectionStart() - block.position();
    const int last = found.selectionEnd() - 1 - block.position();
    // A block that has not been laid out yet has no line at that position; the answer is then
    // false, and a caller that polls asks again.
    const QTextLine line = block.layout()->lineForTextPosition(first);
    if (!line.isValid())
        return false;
    qreal x = line.cursorToX(first + 1);
    for (int at = first + 2; at <= last; ++at) {
        // Each place must lie strictly to the right of the one before. Two places at the same
        // spot, or one going back, mean that the run is not drawn left to right.
        const qreal next = line.cursorToX(at);
        if (next <= x)
            return false;
        x = next;
    }
    return true;
}

QString verbOf(ChatPage *page, int row)
{
    // An empty string stands for a row without its content widget yet or without a verb label, so
    // the callers can poll this until the verb they expect appears.
    const ChatTranscriptView::Item &item = Journey::transcript(page)->itemAt(row);
    auto *verb = item.content ? item.content->findChild<QLabel *>(QStringLiteral("chatToolVerb")) : nullptr;
    return verb ? verb->text() : QString();
}

// The model's call of a general-purpose sub-agent.
QByteArray taskCall(qint64 id, const QString &callId, const char *description, const char *prompt)
{
    // The id numbers the request in its stream, and the callId names the call; the tests use the
    // callId to find the row with rowOfCall.
    return dynamicCall(id, callId, QStringLiteral("Task"),
                       {{"description", description}, {"prompt", prompt}, {"subagent_type", "generalPurpose"}});
}
// What a screen reader says of each control it reaches from the window's
// accessible root, walked down the accessible tree: a control with no
// letter in its name, in a Persian window one whose name has no Persian
// letter, or one whose tip says more than its name without a description.
QStringList unreadControls(QWidget *window, const QString &state, bool persian, int &seen)
{
    // The faults of the whole tree are gathered instead of stopping at the first. The seen counter
    // belongs to the caller and grows over several sweeps, so that the caller can tell a clean
    // result from a walk that reached next to nothing.
    QStringList faults;
    const auto lettered = [](const QString &text) {
        return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isLetter(); });
    };
    // A lambda cannot name itself, so the recursion goes through a std::function captured by
    // reference. An invisible element ends the walk there, and nothing below it is asked.
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *face) {
        if (!face || !face->isValid() || face->state().invisible)
            return;
        const QAccessible::Role role = face->role();
        static const QList<QAccessible::Role> controls{
            QAccessible::PushButton,     QAccessible::CheckBox,     QAccessible::RadioButton, QAccessible::ComboBox,
            QAccessible::ButtonMenu,     QAccessible::ButtonDropDown, QAccessible::PageTab,   QAccessible::Slider,
            QAccessible::SpinBox,        QAccessible::EditableText};
        QWidget *w = qobject_cast<QWidget *>(face->object());
        // A read-only text field is words to read, not a control to name, so it is left out below
        // even though it can take the focus.
        const bool readOnlyText = role == QAccessible::EditableText && face->state().readOnly;
        // An element is asked when its role is in the list or when it can take the focus. Scroll
        // bars and widgets whose object name starts with qt_ are left out, being parts that Qt
        // makes itself.
        if ((controls.contains(role) || face->state().focusable) && !readOnlyText
            && !(w && (qobject_cast<QScrollBar *>(w) || w->objectName().startsWith(QLatin1String("qt_"))))) {
            ++seen;
            const QString name = face->text(QAccessible::Name);
            // A combo box is judged by its name together with its current value, so one that has
            // no name but shows a worded choice passes here.
            const QString said = role == QAccessible::ComboBox && face->valueInterface()
                                     ? name + face->valueInterface()->currentValue().toString()
                                     : name;
            const QString what = QStringLiteral("%1: %2 %3 [%4]")
                                     .arg(state, w ? QString::fromLatin1(w->metaObject()->className()) : QString::number(role),
                                          w ? w->objectName() : QString(), said);
            // Words of the user, the model or the files, a tab's title, and
            // names that are names (Git, the plan, the model) stay as written.
            const bool content = role == QAccessible::StaticText || role == QAccessible::PageTab
                                 || role == QAccessible::TreeItem || role == QAccessible::ListItem
                                 || qobject_cast<QTabBar *>(w)
                                 || (w && QStringList{QStringLiteral("activityButton"), QStringLiteral("chatUsageChip"),
                                                      QStringLiteral("chatModelTrigger"), QStringLiteral("askQuestionOption")}
                                              .contains(w->objectName()));
            // A text is read by its words.
            const bool readByText = role == QAccessible::StaticText && face->textInterface()
                                    && face->textInterface()->characterCount() > 0;
            // One control gives at most one of these two faults. The exemption for content
            // concerns the Persian test alone: a button in that list must still have a letter in
            // what it says.
            if (!lettered(said) && !readByText)
                faults << what + QStringLiteral(" has no name (role %1)").arg(int(role));
            else if (persian && !content && !persianText(said))
                faults << what + QStringLiteral(" is not in Persian");
            const QString tip = w ? w->toolTip() : QString();
            // Rich tips are turned into plain text before they are compared with the name;
            // otherwise the tags alone would make a tip differ from a name with the same words.
            const QString plainTip = Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
            if (w && !plainTip.trimmed().isEmpty() && plainTip.trimmed() != name.trimmed()
                && face->text(QAccessible::Description).trimmed().isEmpty())
                faults << what + QStringLiteral(" tells its tip \"%1\" nowhere").arg(plainTip);
        }
        // The children are visited even when the element itself was a control or was skipped, as a
        // control can hold others.
        for (int i = 0; i < face->childCount(); ++i)
            walk(face->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(window));
    return faults;
}

// What a screen reader hears of a popup's or a menu's entries: each item
// named in words, in a Persian window in Persian letters where they are
// the program's own words.
QStringList unreadItems(QWidget *popup, const QString &state, bool persian, bool ownWords, int &seen)
{
    QStringList faults;
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(popup);
    // A popup without an accessible interface is reported as a fault. An empty list would read as
    // if its entries had been asked and found well named.
    if (!root)
        return {state + QStringLiteral(": no accessible popup")};
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface *item = root->child(i);
        if (!item || item->state().invisible)
            continue;
        const QAccessible::Role role = item->role();
        if (role != QAccessible::MenuItem && role != QAccessible::ListItem)
            continue;
        if (role == QAccessible::MenuItem && item->state().invisible)
            continue;
        ++seen;
        const QString name = item->text(QAccessible::Name);
        // A separator shows as a disabled, nameless entry without children. It has nothing to say
        // and is passed over, though it has already been counted in seen.
        const bool separator = role == QAccessible::MenuItem && name.isEmpty() && item->childCount() == 0
                               && item->state().disabled;
        if (separator)
            continue;
        // Digits and signs are not enough for a name: an entry read as "1." or "…" has no letter
        // and is a fault in both languages.
        const bool lettered = std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.isLetter(); });
        if (!lettered)
            faults << QStringLiteral("%1: item %2 has no name [%3]").arg(state).arg(i).arg(name);
        else if (persian && ownWords && !persianText(name))
            faults << QStringLiteral("%1: item %2 is not in Persian [%3]").arg(state).arg(i).arg(name);
    }
    return faults;
}
} // namespace

// The tests share one window and one model service, started once in initTestCase. Streams are
// numbered on through the whole run, so a test reads the count before its send and takes the next
// number as its own. Each test opens a chat of its own, and the rows of a call are found by the
// call's id, not by their place.
class TestChatJourneys final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void coldToolRows_data();
    void coldToolRows();
    void coldToolsAskedByName_data();
    void coldToolsAskedByName();
    void todoListThroughTheDynamicCall();
    void shellNeedingApproval();
    void shellRefusedByTheUser();
    void bigShellOutputShowsWhatTheModelSaw_data();
    void bigShellOutputShowsWhatTheModelSaw();
    void shellRowReadsAsTheModelsText_data();
    void shellRowReadsAsTheModelsText();
    void runningShellRowShowsWhatReachedIt_data();
    void runningShellRowShowsWhatReachedIt();
    void screenReaderNamesEachStatesControls_data();
    void screenReaderNamesEachStatesControls();
    void screenReaderNamesLaterRowsAndPopups_data();
    void screenReaderNamesLaterRowsAndPopups();
    void shellRowWaitsForItsApproval_data();
    void shellRowWaitsForItsApproval();
    void overwriteShowsWhatChanged_data();
    void overwriteShowsWhatChanged();
    void failedTurnShowsOneError();
    void editApprovedKeptAndUndone();
    void restoreAfterAnEdit();
    void writeBackAfterAHandEdit_data();
    void writeBackAfterAHandEdit();
    void subagentRowAndProgress_data();
    void subagentRowAndProgress();
    void twoSubagentsEachOnItsRow();
    void turnGoesOnWhileAnAnswerWaitsForItsPaints();
    void thinkingWrittenBeforeManyCardsEndsWithoutAHold();
    void thinkingBeforeALongAnswerKeepsTheCardsItShowed();
    void subagentStoppedByTheUser();
    void planBuiltFromTheStrip();
    void followUpQueuedDuringATurn();
    void followUpsRunInTheOrderTyped();
    void agentModeDraftOutlivesItsTab();
    void persianAndBackRedrawsEveryRow();
    void persianAndBackRedrawsTheTurnsLines();
    void replayedRowsFollowTheLanguage();
    void stoppedSubagentsChatFollowsTheLanguage();
    void sameContentWriteSaysSo();
    void reviewQueuedAcrossASwitchOfLanguage();
    void commitReviewQueuedAcrossASwitchOfLanguage();
    void phoneWideAndBackRedrawsTheRows_data();
    void phoneWideAndBackRedrawsTheRows();
    void runningRowsEndWithTheTurn_data();
    void runningRowsEndWithTheTurn();
    void stoppedTurnGoesOnWellFormed_data();
    void stoppedTurnGoesOnWellFormed();
    void failedStreamEndsTheWait_data();
    void failedStreamEndsTheWait();
    void failureMeetsTheUser_data();
    void failureMeetsTheUser();

private:
    Journey m_journey;
};

void TestChatJourneys::initTestCase()
{
    m_journey.start();
    QVERIFY(m_journey.ok());
}

void TestChatJourneys::cleanupTestCase()
{
    m_journey.stop();
}

void TestChatJourneys::init()
{
    Journey::prepareTest();
}

void TestChatJourneys::cleanup()
{
    // Runs after a failed test too, so a turn that a failure left open is ended before the next
    // test begins. If that cannot be done, the failure is reported here, on the test that caused
    // it.
    QVERIFY(Journey::endTurns());
}

void TestChatJourneys::coldToolRows_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QString>("headline");

    // An empty headline is an expectation like the others: for this tool objectLabel must give an
    // empty string.
    QTest::newRow("TodoWrite") << "TodoWrite" << todos({{"Parse", "in_progress"}, {"Test", "pending"}}) << "";
    QTest::newRow("ReadTodos") << "ReadTodos" << QJsonObject{} << "";
    // File names come set apart for the bidirectional algorithm.
    QTest::newRow("Ls") << "Ls" << QJsonObject{{"target_directory", "docs"}}
                        << QChar(0x2068) + QStringLiteral("docs") + QChar(0x2069);
    QTest::newRow("Delete") << "Delete" << QJsonObject{{"path", "old.txt"}}
                            << QChar(0x2068) + QStringLiteral("old.txt") + QChar(0x2069);
    QTest::newRow("Await") << "Await" << QJsonObject{{"block_until_ms", 50}} << "sleep";
    QTest::newRow("ReadLints") << "ReadLints" << QJsonObject{{"paths", QJsonArray{"README.md"}}} << "";
}

// A cold tool reached through CallDynamicTool gets the row of the tool it
// runs: its verb, its headline and its family, never "CallDynamicTool".
void TestChatJourneys::coldToolRows()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    QFETCH(QString, headline);
    // The Ls and Delete rows need something to act on. It is made again for each row, since the
    // Delete row takes old.txt away.
    QVERIFY(QDir().mkpath(m_journey.ws("docs")));
    writeFile(m_journey.ws("docs/a.md"), "a\n");
    writeFile(m_journey.ws("old.txt"), "old\n");
    // Granted for the session, so that the Delete row runs without a card that nobody in this test
    // would answer.
    app()->permissionEngine()->grant(QStringLiteral("fs.delete"), QStringLiteral("session"));
    ChatPage *page = m_journey.openChat(tool);
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("use ") + tool).isEmpty());
    // Counted before the call is fed. Read afterwards, it could already include this call's
    // result, and the wait for one more would then run out.
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral("On it.")), dynamicCall(1, QStringLiteral("d1"), tool, arguments)}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    const int row = Journey::rowOfCall(page, QStringLiteral("d1"));
    QVERIFY(row >= 0);
    auto *view = Journey::transcript(page);
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(row), 10000);
    // The item behind the row is checked in three places: the name, the tool in the payload and
    // the arguments, which must not carry the namespace of the wrapping call.
    const ChatTranscriptView::Item &item = view->itemAt(row);
    QCOMPARE(item.name, tool);
    QCOMPARE(item.payload.value("tool").toString(), tool);
    QCOMPARE(ChatToolView::argsOf(item.payload).value("namespace").toString(), QString());
    // The expected verb is taken from the same function the program uses, in its finished form, so
    // the check is that the row uses the inner tool's verb and not that of the call around it.
    QCOMPARE(verbOf(page, row), ChatToolView::toolVerb(tool, false));
    QCOMPARE(ChatToolView::objectLabel(item.name, item.payload, true), headline);
    // The verb is read once more after the end of the turn, in case closing the turn draws the row
    // again under the name of the wrapping call.
    QVERIFY(m_journey.endTurn(page, stream));
    QVERIFY(!verbOf(page, row).contains(QStringLiteral("CallDynamicTool")));

    // Stored as the call was made, the history the model reads again; shown
    // again as the tool it ran.
    const QList<ChatHistoryMessage> stored = app()->agentSessions()->store().messages(page->conversationId());
    // Without this flag a store that had lost the tool message would pass, as the loop would find
    // nothing to compare.
    bool found = false;
    for (const ChatHistoryMessage &m : stored) {
        if (m.role != QLatin1String("tool"))
            continue;
        found = true;
        QCOMPARE(m.extra.value("tool").toString(), QStringLiteral("CallDynamicTool"));
        QCOMPARE(m.extra.value("payload").toObject().value("tool").toString(), QStringLiteral("CallDynamicTool"));
        // The key dynamic_call must not reach the store; it would change the payload from the one
        // the model made.
        QVERIFY(!m.extra.value("payload").toObject().contains("dynamic_call"));
    }
    QVERIFY(found);
    // A bare transcript with no page around it gets nothing but the stored messages. If it shows
    // the inner tool's name, the name can be worked out from the store alone.
    ChatTranscriptView replay;
    for (const ChatHistoryMessage &m : stored) {
        if (m.role == QLatin1String("tool"))
            replay.appendToolCard(m.extra.value("tool").toString(), m.extra.value("payload").toObject(), true);
    }
    QCOMPARE(replay.itemAt(replay.itemCount() - 1).name, tool);
}

void TestChatJourneys::coldToolsAskedByName_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("tool");

    QTest::newRow("TodoWrite in an MCP exec request")
        << mcpExec(1, QStringLiteral("n1"), QStringLiteral("TodoWrite"), QString(),
                   todos({{"One", "pending"}, {"Two", "pending"}}))
        << "TodoWrite";
    // The same request with a non-empty fourth argument must end in the same row as the ones
    // beside it that pass an empty string there.
    QTest::newRow("ReadTodos in an MCP exec request")
        << mcpExec(1, QStringLiteral("n1"), QStringLiteral("ReadTodos"), QStringLiteral("rivode"), {}) << "ReadTodos";
    QTest::newRow("Await in an MCP exec request")
        << mcpExec(1, QStringLiteral("n1"), QStringLiteral("Await"), QString(), {{"block_until_ms", 20}}) << "Await";
    // The arguments of this request are three text fields, numbered 1 to 3, in place of the JSON
    // object the other rows send.
    QTest::newRow("a Task exec request")
        << exec(1, 28,
                ProtoWire::encodeString(1, QStringLiteral("Look around")) + ProtoWire::encodeString(2, QStringLiteral("List the files."))
                    + ProtoWire::encodeString(3, QStringLiteral("explore")),
                QStringLiteral("n1"))
        << "Task";
}

// The service may ask for a cold tool by its own name; the engine runs it
// through CallDynamicTool, as the model reaches it, instead of refusing it
// as a tool outside the hot list, and the row is that tool's.
void TestChatJourneys::coldToolsAskedByName()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, tool);
    ChatPage *page = m_journey.openChat(QStringLiteral("By name"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("go")).isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {request}));
    auto *view = Journey::transcript(page);
    // Task is checked apart because its result comes only when the child has ended, and nothing
    // feeds the child here. The proof is the child bound to the row and a further stream opened
    // for it; cleanup then ends both turns.
    if (tool == QLatin1String("Task")) {
        // It ran: a child was started for it.
        QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("n1")) >= 0, 20000);
        const int row = Journey::rowOfCall(page, QStringLiteral("n1"));
        QTRY_VERIFY_WITH_TIMEOUT(!ChatToolView::childTaskOf(view->itemAt(row).payload).isEmpty(), 20000);
        QCOMPARE(view->itemAt(row).name, tool);
        QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() > stream, 20000);
        return;
    }
    QVERIFY(m_journey.waitExecResults(results + 1));
    // The last exec message sent to the service is the answer to this call. A refusal would arrive
    // as an answer too, so the count of results alone would not show that the tool ran.
    const QByteArray answer = m_journey.service->appendsOf(QStringLiteral("exec")).constLast().message;
    QVERIFY2(!answer.contains("is not available"), answer.constData());
    const int row = Journey::rowOfCall(page, QStringLiteral("n1"));
    QVERIFY(row >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(row), 10000);
    QCOMPARE(view->itemAt(row).name, tool);
    QVERIFY(view->itemAt(row).payload.value("ok").toBool());
    // The finished verb is compared, so the call must have left its running form by now; the wait
    // on isRunningAt above sees to that.
    QCOMPARE(verbOf(page, row), ChatToolView::toolVerb(tool, false));
    QVERIFY(m_journey.endTurn(page, stream));
}

// TodoWrite as the engine really reaches it: the strip above the composer
// lists the items, and the row reads "Updated todos".
void TestChatJourneys::todoListThroughTheDynamicCall()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Todos"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("plan the work")).isEmpty());
    // Sent at once after the chat opened, while its history still loads: shown once.
    QTRY_VERIFY_WITH_TIMEOUT(page->historyRestored(), 10000);
    // The prompt can reach the page twice, once as sent and once with the history being loaded.
    // The count is read after the load has finished, when a second copy would be there.
    QCOMPARE(Journey::textsOf(page, ChatTranscriptView::User).size(), 1);
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {dynamicCall(1, QStringLiteral("t1"), QStringLiteral("TodoWrite"),
                                                todos({{"Read the parser", "completed"},
                                                       {"Fix the off-by-one", "in_progress"},
                                                       {"Add a test", "pending"}}))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    auto *strip = page->findChild<QWidget *>(QStringLiteral("chatTodoStrip"));
    QTRY_VERIFY_WITH_TIMEOUT(strip->isVisible(), 10000);
    // One of the three items is completed, hence 1/3; the item in progress is not counted as done.
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("chatTodoTitle"))->text(), QStringLiteral("Todos · 1/3"));
    QStringList items;
    for (auto *label : strip->findChildren<QLabel *>(QStringLiteral("chatTodoItem")))
        items << label->text();
    QCOMPARE(items.size(), 3);
    // The item's text is compared by its end, which leaves room for a mark in front of the words.
    QVERIFY(items.at(1).endsWith(QStringLiteral("Fix the off-by-one")));
    const int row = Journey::rowOfCall(page, QStringLiteral("t1"));
    QVERIFY(row >= 0);
    // Polled, because the result reaching the service and the row being drawn anew are two events,
    // and the row may come second.
    QTRY_COMPARE_WITH_TIMEOUT(verbOf(page, row), QStringLiteral("Updated todos"), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("todo-strip")));
    QVERIFY(m_journey.endTurn(page, stream));
    QVERIFY(m_journey.shot(QStringLiteral("todo-strip-dark"), ThemeManager::ResolvedTheme::Dark));
}

// The automatic review blocks a command and the model asks again as it was
// told: the Shell exec request carries the approval request, the card shows,
// the command runs after Allow and its output fills its row.
void TestChatJourneys::shellNeedingApproval()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Shell"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("make the marker")).isEmpty());
    // The same command is asked for twice. The first request has no approval reason and must be
    // blocked without a trace in the window; the second carries one and must bring up the card.
    // The marker file tells from outside whether the command ran.
    const QString command = QStringLiteral("touch marker.txt && echo made-the-marker");
    int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 2, shellArgs(command, QStringLiteral("Create the marker")), QStringLiteral("s1"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    // Blocked and hidden: the model alone hears why, with the reason to repeat.
    const QByteArray blocked = m_journey.service->appendsOf(QStringLiteral("exec")).constLast().message;
    // The answer itself tells the model which field to send next time; without that the second
    // request below would have no cause.
    QVERIFY(blocked.contains("request_smart_mode_approval"));
    QVERIFY(!QFile::exists(m_journey.ws("marker.txt")));
    QCOMPARE(Journey::rowOfCall(page, QStringLiteral("s1")), -1);
    // Neither a row nor a card may show for the blocked try, as the user has nothing to decide
    // yet.
    QVERIFY(!Journey::cardShown(page));

    // Read again, because the blocked request was answered too and has raised the count by one.
    results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(2, 2,
                                         shellApprovalArgs(command, QStringLiteral("Auto-review: shell command requires "
                                                                                   "approval before running.")),
                                         QStringLiteral("s2"))}));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    QVERIFY(Journey::cardText(page).contains(command));
    QVERIFY(m_journey.shot(QStringLiteral("shell-approval-card")));
    QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    // The file is looked for after the result has come, so the command has had its effect by then.
    QVERIFY(QFile::exists(m_journey.ws("marker.txt")));
    const int row = Journey::rowOfCall(page, QStringLiteral("s2"));
    QVERIFY(row >= 0);
    // The line end that echo writes is part of the output and is expected in the row's text.
    QTRY_COMPARE_WITH_TIMEOUT(Journey::transcript(page)->shellOutputAt(row), QStringLiteral("made-the-marker\n"), 10000);
    QVERIFY(m_journey.endTurn(page, stream));
    QVERIFY(m_journey.shot(QStringLiteral("shell-output-row")));
    QVERIFY(m_journey.shot(QStringLiteral("shell-output-row-dark"), ThemeManager::ResolvedTheme::Dark));
    // One command ran: the blocked first try is not counted, and one is said
    // as one.
    const QString summaries = Journey::textsOf(page, ChatTranscriptView::Summary).join(QLatin1Char('|'));
    QVERIFY2(summaries.contains(QStringLiteral(">Ran 1 command<")), qPrintable(summaries));
}

// Rejected on the card: nothing runs, the model hears that the user refused
// (not the review, which would invite another ask), the row says denied and
// the summary counts no command.
void TestChatJourneys::bigShellOutputShowsWhatTheModelSaw_data()
{
    // The two limits are set a little under what each command must give, so they hold without the
    // exact size of the kept part. seq 1 320000 writes 2,128,895 bytes, above the 2,000,000 asked
    // of the log.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("headLines");
    QTest::addColumn<QStringList>("tailLines");
    QTest::addColumn<qint64>("leastCut");
    QTest::addColumn<qint64>("leastLog");
    QTest::newRow("2 MB of numbers") << QStringLiteral("seq 1 320000") << QStringList{"1", "2"}
                                     << QStringList{"319999", "320000"} << qint64(1'000'000) << qint64(2'000'000);
    // seq 1 100000 writes 588,895 bytes: 48,888 for the numbers below 10,000, 540,000 for those of
    // five digits and 7 for the last line.
    QTest::newRow("600 KB of numbers") << QStringLiteral("seq 1 100000") << QStringList{"1", "2"}
                                       << QStringList{"99999", "100000"} << qint64(500'000) << qint64(580'000);
    // Each line has ten bytes added by sed, a space and characters of two, three and four bytes,
    // so 60,000 lines make 948,894 bytes. In UTF-16 the additions take five units a line, which is
    // why the cut's limit is so much lower than the log's.
    QTest::newRow("900 KB of characters of two, three and four bytes")
        << QStringLiteral("seq 1 60000 | sed 's/$/ \u00e9\u20ac\U0001F600/'")
        << QStringList{QStringLiteral("1 \u00e9\u20ac\U0001F600"), QStringLiteral("2 \u00e9\u20ac\U0001F600")}
        << QStringList{QStringLiteral("59999 \u00e9\u20ac\U0001F600"), QStringLiteral("60000 \u00e9\u20ac\U0001F600")}
        << qint64(500'000) << qint64(900'000);
    // The word first with its line end and 262,137 letters make 262,143 bytes. The first four-byte
    // character therefore starts one byte before the 262,144th ends and lies across that boundary,
    // where a reader that splits its input in blocks would break it.
    QTest::newRow("four-byte characters from a quarter million on")
        << QStringLiteral("printf 'first\\n'; head -c 262137 /dev/zero | tr '\\000' a; "
                          "seq 1 90000 | sed 's/^/\U0001F600/'")
        << QStringList{"first"} << QStringList{QStringLiteral("\U0001F60089999"), QStringLiteral("\U0001F60090000")}
        << qint64(500'000) << qint64(1'100'000);
}

// A command that writes far more than the model reads: its row shows what
// the model was told, the head, the cut with the count of characters left
// out and the tail, and where the whole log is, not the first part of the
// stream cut off.
void TestChatJourneys::bigShellOutputShowsWhatTheModelSaw()
{
    QFETCH(QString, command);
    QFETCH(QStringList, headLines);
    QFETCH(QStringList, tailLines);
    QFETCH(qint64, leastCut);
    QFETCH(qint64, leastLog);
    ChatPage *page = m_journey.openChat(QStringLiteral("Big output"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("count far")).isEmpty());
    const int results = m_journey.execResults();
    // The request carries its approval reason from the start, so the automatic review does not
    // block it first and there is one result to wait for.
    QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                         shellApprovalArgs(command,
                                                           QStringLiteral("Auto-review: shell command requires "
                                                                          "approval before running.")),
                                         QStringLiteral("b1"))}));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    // What the model was told, kept to compare the row with. The phrase must be in it, or the
    // command was not long enough to test a cut at all.
    const QByteArray told = m_journey.service->appendsOf(QStringLiteral("exec")).constLast().message;
    QVERIFY2(told.contains("chars omitted"), told.left(400).constData());
    const int row = Journey::rowOfCall(page, QStringLiteral("b1"));
    QVERIFY(row >= 0);
    auto *view = Journey::transcript(page);
    // Looks the terminal up on each call, as the row's content may be built after the result
    // arrives or be replaced meanwhile. No terminal yet reads as an empty text.
    const auto shown = [&] {
        QWidget *content = view->itemAt(row).content;
        auto *terminal = content ? content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal")) : nullptr;
        return terminal ? terminal->toPlainText() : QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QLatin1String("chars omitted")), 20000);
    const QString text = shown();
    // Whole lines are compared, not parts of the text: looking for "1" in the text would succeed
    // in nearly any number.
    const QStringList lines = text.split(QLatin1Char('\n'));
    // The head from the first line, the tail to the last.
    for (const QString &line : headLines)
        QVERIFY2(lines.contains(line), qPrintable(text.left(200)));
    for (const QString &line : tailLines)
        QVERIFY2(lines.contains(line), qPrintable(text.right(200)));
    // No character is broken where the output was cut or split.
    QVERIFY(!text.contains(QChar::ReplacementCharacter));
    // A character outside the basic plane is two units in a QString. Half of one has no UTF-8 form
    // and would come back changed, so text that survives the round trip has no pair split by the
    // cut.
    QCOMPARE(QString::fromUtf8(text.toUtf8()), text);
    // The cut shows with the count of what was left out, as the model read it.
    static const QRegularExpression cut(QStringLiteral("\\[(\\d+) chars omitted"));
    // The first cut in the text is taken. Its number must exceed the row's limit, and the same
    // digits must stand in what the model was told, so the row did not count for itself.
    const QRegularExpressionMatch m = cut.match(text);
    QVERIFY(m.hasMatch());
    QVERIFY2(m.captured(1).toLongLong() > leastCut, qPrintable(m.captured(1)));
    QVERIFY(told.contains(m.captured(1).toLatin1()));
    // Where the whole log is.
    const QString log = view->itemAt(row).payload.value(QStringLiteral("data")).toObject()
                            .value(QStringLiteral("output_file_path")).toString();
    // The path comes from the row's stored data and is then looked for in the drawn text, so the
    // user is shown the same file that is opened below.
    QVERIFY(!log.isEmpty());
    QVERIFY(text.contains(QStringLiteral("Full output: %1").arg(log)));
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The log holds what the command wrote, uncut; its size in bytes is compared with the limit of
    // the data row.
    QVERIFY2(file.size() > leastLog, qPrintable(QString::number(file.size())));
    QVERIFY(m_journey.shot(QStringLiteral("shell-big-output")));
    QVERIFY(m_journey.endTurn(page, stream));
}

void TestChatJourneys::shellRowReadsAsTheModelsText_data()
{
    // The command, whether its output is long enough to be cut, and whether the chat is to be
    // closed and drawn again from the store afterwards.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<bool>("reopen");
    QTest::newRow("one 2 MB line without a line end")
        << QStringLiteral("head -c 2000000 /dev/zero | tr '\\000' x") << true << false;
    QTest::newRow("a 700 KB last line") << QStringLiteral("seq 1 2000; head -c 700000 /dev/zero | tr '\\000' y") << true << false;
    // Thirteen characters a line: the model's head ends inside the
    // colour sequence of line 1261.
    QTest::newRow("colours cut inside a sequence")
        << QStringLiteral("yes \"$(printf '\\033[31mred\\033[0m')\" | head -n 150000") << true << false;
    // The two sides of the limit: 24,576 characters are told whole, and one more brings the cut. A
    // comparison off by one in the program would fail exactly one of these two rows.
    QTest::newRow("exactly the model's share") << QStringLiteral("head -c 24576 /dev/zero | tr '\\000' a") << false << false;
    QTest::newRow("one past the model's share") << QStringLiteral("head -c 24577 /dev/zero | tr '\\000' a") << true << false;
    QTest::newRow("stdout and stderr both long")
        << QStringLiteral("seq 1 60000; seq 60001 120000 >&2; seq 120001 180000") << true << false;
    QTest::newRow("Persian words of two bytes")
        << QStringLiteral("seq 1 80000 | sed 's/$/ \u0633\u0644\u0627\u0645/'") << true << false;
    // tr turns each line end into a carriage return, so the output has no line end at all. The
    // drawn function below gives the lines that a terminal shows for it.
    QTest::newRow("carriage returns only") << QStringLiteral("seq 1 100000 | tr '\\n' '\\r'") << true << false;
    // stdout is a single short line here, so the cut must be made in stderr's part and leave
    // stdout's as it is.
    QTest::newRow("stderr alone long") << QStringLiteral("echo start; seq 1 100000 >&2") << true << false;
    QTest::newRow("four-byte characters without a line end")
        << QStringLiteral("printf x; yes \U0001F600 | tr -d '\\n' | head -c 400000") << true << false;
    // Drawn again from the store, the row reads as it did live.
    QTest::newRow("reopened, 2 MB of numbers") << QStringLiteral("seq 1 320000") << true << true;
    QTest::newRow("reopened, colours with stdout and stderr long")
        << QStringLiteral("yes \"$(printf '\\033[31mred\\033[0m')\" | head -n 150000; seq 1 60000 >&2") << true
        << true;
    // Short and reopened: the text must come back without a cut line and without the line that
    // names the log.
    QTest::newRow("reopened, short output") << QStringLiteral("seq 1 3") << false << true;
}

// A command's row shows, line for line, the text the model was told: the
// head, the cut with its count and the tail of stdout, then stderr's, then
// where the whole log is; nothing of the cut's line is lost to an escape
// sequence the cut split.
void TestChatJourneys::shellRowReadsAsTheModelsText()
{
    QFETCH(QString, command);
    QFETCH(bool, cut);
    QFETCH(bool, reopen);
    ChatPage *page = m_journey.openChat(QStringLiteral("Read as told"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("run it")).isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                         shellApprovalArgs(command, QStringLiteral("Auto-review: shell command requires "
                                                                                   "approval before running.")),
                                         QStringLiteral("r1"))}));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    const QByteArray told = m_journey.service->appendsOf(QStringLiteral("exec")).constLast().message;
    // Compared as a boolean in both directions, so a short output that is cut fails as much as a
    // long one that is not.
    QCOMPARE(told.contains("chars omitted"), cut);
    const int row = Journey::rowOfCall(page, QStringLiteral("r1"));
    QVERIFY(row >= 0);
    auto *view = Journey::transcript(page);
    const auto data = [&] {
        return view->itemAt(row).payload.value(QStringLiteral("data")).toObject();
    };
    // Either key shows that the result's data has replaced what the row held while the command
    // ran; the texts read below would be empty before that.
    QTRY_VERIFY_WITH_TIMEOUT(data().contains(QStringLiteral("exit_code")) || data().contains(QStringLiteral("stdout")),
                             20000);
    const QString out = data().value(QStringLiteral("stdout")).toString();
    const QString err = data().value(QStringLiteral("stderr")).toString();
    // The row's texts are the model's.
    QVERIFY(told.contains(out.toUtf8()));
    // An empty stderr is contained in every message, so for the commands that write none this line
    // asks nothing.
    QVERIFY(told.contains(err.toUtf8()));
    // As a terminal draws it: whole colour sequences go, a line ends at a
    // carriage return.
    static const QRegularExpression sequence(QStringLiteral("\\x1b\\[[0-?]*[ -/]*[@-~]"));
    // The pair of carriage return and line end is replaced before the lone carriage return; the
    // other way round one line end would become two. A line of the colour rows is 5 + 3 + 4 + 1 =
    // 13 characters and is left as the word red and its line end.
    const auto drawn = [](QString text) {
        text.remove(sequence);
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        return text;
    };
    // Puts the text together as the row must show it. With "1\n" on stdout and "2\n" on stderr the
    // result is "1\n\n2\n": one line end joins the two parts besides stdout's own. With an empty
    // stdout no joining line end is added.
    QString told2 = out;
    if (!err.isEmpty())
        told2 += (out.isEmpty() ? QString() : QStringLiteral("\n")) + err;
    const QString log = data().value(QStringLiteral("output_file_path")).toString();
    if (cut)
        told2 += QStringLiteral("\nFull output: ") + log;
    // The command is kept as typed and only the output goes through drawn, so signs in the command
    // that look like a sequence are not removed from the expectation.
    const QString expected = QStringLiteral("$ ") + command + QLatin1Char('\n') + drawn(told2);
    const auto shown = [&] {
        QWidget *content = view->itemAt(row).content;
        auto *terminal = content ? content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal")) : nullptr;
        return terminal ? terminal->toPlainText() : QString();
    };
    // A cut text is complete when its last line, the log's path, is there. A short one has no such
    // line, so the length is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(cut ? shown().contains(QStringLiteral("Full output: ")) : shown().size() >= expected.size(),
                             20000);
    // The picture shows the cut's line.
    if (auto *terminal = view->itemAt(row).content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal"));
        terminal && cut) {
        // find searches on from the cursor, so it is moved to the start first. None of this
        // touches the text; it brings the cut into the picture.
        terminal->moveCursor(QTextCursor::Start);
        if (terminal->find(QStringLiteral("omitted")))
            terminal->centerCursor();
        view->ensureWidgetVisible(terminal);
    }
    QVERIFY(m_journey.shot(QStringLiteral("shell-read-as-told-") + QString::fromLatin1(QTest::currentDataTag())
                               .replace(QLatin1Char(' '), QLatin1Char('-'))
                               .replace(QLatin1Char('\''), QLatin1Char('-'))));
    const QString text = shown();
    // Each cut's line as the model read it, count and all.
    static const QRegularExpression marker(QStringLiteral("\\.\\.\\. \\[(\\d+) chars omitted; full log at output_file_path"));
    // The two runs over the cut lines go in step: the first count told must be the first one
    // shown, and so on. A command that is long on both outputs has two cuts, so a search for one
    // alone would not notice the other missing.
    QRegularExpressionMatchIterator toldCuts = marker.globalMatch(QString::fromUtf8(told));
    QRegularExpressionMatchIterator shownCuts = marker.globalMatch(text);
    while (toldCuts.hasNext()) {
        const QString count = toldCuts.next().captured(1);
        QVERIFY2(shownCuts.hasNext(), qPrintable(QStringLiteral("the cut of %1 is not shown").arg(count)));
        QCOMPARE(shownCuts.next().captured(1), count);
    }
    // A cut line in the row that the model did not read would be left over here.
    QVERIFY(!shownCuts.hasNext());
    // Names the first place where the texts part and shows 120 characters of both from 40 before
    // it. With a difference at 10 the start is held at 0 by qMax. Printing texts of this length
    // whole would bury the difference.
    const auto differs = [&expected](const QString &seen) {
        qsizetype at = 0;
        while (at < seen.size() && at < expected.size() && seen.at(at) == expected.at(at))
            ++at;
        return QStringLiteral("differs at %1 of %2/%3: shown [%4] told [%5]")
            .arg(at)
            .arg(seen.size())
            .arg(expected.size())
            .arg(seen.mid(qMax<qsizetype>(0, at - 40), 120).toHtmlEscaped(),
                 expected.mid(qMax<qsizetype>(0, at - 40), 120).toHtmlEscaped());
    };
    QVERIFY2(text == expected, qPrintable(differs(text)));
    QVERIFY(m_journey.endTurn(page, stream));
    if (!reopen)
        return;
    // Closed and opened again: the row drawn from the store.
    const QString id = page->conversationId();
    // The pointer turns null when the page is deleted. Waiting for that proves that the page
    // opened next is a new one and not the old one shown again.
    QPointer<ChatPage> closed(page);
    m_journey.editor->closeAgentTab(id);
    QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), 10000);
    QVERIFY(!m_journey.editor->openAgent(id).isEmpty());
    page = m_journey.editor->agentPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->isVisible() && page->historyRestored(), 10000);
    // The old view died with its page, so the variable, which the lambdas read by reference, is
    // set to the new one. The row's index is looked up again too, as the rows drawn from the store
    // need not stand at the same places.
    view = Journey::transcript(page);
    const int again = Journey::rowOfCall(page, QStringLiteral("r1"));
    QVERIFY(again >= 0);
    const auto restored = [&] {
        QWidget *content = view->itemAt(again).content;
        auto *terminal = content ? content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal")) : nullptr;
        return terminal ? terminal->toPlainText() : QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!restored().isEmpty(), 20000);
    if (auto *terminal = view->itemAt(again).content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal"));
        terminal && cut) {
        terminal->moveCursor(QTextCursor::Start);
        if (terminal->find(QStringLiteral("omitted")))
            terminal->centerCursor();
        view->ensureWidgetVisible(terminal);
    }
    QVERIFY(m_journey.shot(QStringLiteral("shell-reopened-")
                           + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
    // The expected text is the one worked out from the live row, so the stored row is held against
    // what the model read in the first place.
    QVERIFY2(restored() == expected, qPrintable(differs(restored())));
}

void TestChatJourneys::screenReaderNamesEachStatesControls_data()
{
    QTest::addColumn<bool>("persian");
    QTest::newRow("English") << false;
    QTest::newRow("Persian") << true;
}

// Every control a screen reader reaches in the window, in the states where
// more of them show: a turn streaming, the queue with a prompt in edit and
// a row under the pointer, a permission card, the review strip, a message
// under the pointer, one in edit, a sub-agent row, a restored checkpoint.
void TestChatJourneys::screenReaderNamesEachStatesControls()
{
    // The faults of all the states are collected and judged at the very end, so one run names them
    // all. The checks in between make sure that each state is really reached; without them a sweep
    // could pass for lack of controls.
    QFETCH(bool, persian);
    Journey::usePersian(persian);
    const auto english = qScopeGuard([] { Journey::usePersian(false); });
    // A reader runs throughout, as one would: the views tell it their changes.
    QAccessible::setActive(true);
    const auto quiet = qScopeGuard([] { QAccessible::setActive(false); });
    QStringList faults;
    int seen = 0;
    // Handles the waiting events first, so that widgets made or shown by the last step are in the
    // accessible tree when it is walked.
    const auto sweep = [&](const QString &state) {
        QCoreApplication::processEvents();
        faults << unreadControls(m_journey.window.get(), state, persian, seen);
    };
    // Enough tabs that the editor's tab bar shows its scroll buttons.
    for (int i = 0; i < 12; ++i)
        QVERIFY(m_journey.openChat(QStringLiteral("Another chat %1").arg(i)));
    ChatPage *page = m_journey.openChat(QStringLiteral("Read aloud"));
    QVERIFY(page);
    sweep(QStringLiteral("idle"));
    // Not constant in name only: the turn's stream stays in use through the edit, the sub-agent
    // and the end, while the child takes the number after it.
    int stream = m_journey.streams() + 1;
    const QString task = m_journey.send(page, QStringLiteral("change the readme"));
    QVERIFY(!task.isEmpty());
    QVERIFY(m_journey.feed(stream, {ModelServiceTest::text(QStringLiteral("Working on it."))}));
    sweep(QStringLiteral("streaming"));
    Journey::queue(page, QStringLiteral("first follow-up"));
    Journey::queue(page, QStringLiteral("second follow-up"));
    QTRY_COMPARE_WITH_TIMEOUT(page->queuedPrompts().size(), 2, 10000);
    // Puts the second prompt in edit, which brings out the controls that show during an edit while
    // the first prompt keeps its usual ones.
    page->beginEditQueuedAt(1);
    // No pointer moves in the test, so the enter event is sent to each queue row by hand; it
    // stands for the mouse that brings out a row's buttons.
    for (QWidget *row : page->findChildren<QWidget *>(QStringLiteral("chatQueueItem"))) {
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(row, &enter);
    }
    sweep(QStringLiteral("queue"));
    QVERIFY(m_journey.shot(QStringLiteral("read-aloud-queue-") + QLatin1String(persian ? "fa" : "en")));
    // Escape leaves the edit.
    QTest::keyClick(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt")), Qt::Key_Escape);
    // Removed from the back: taking away index 0 first would move the other prompt to 0 and leave
    // index 1 empty.
    page->removeQueuedAt(1);
    page->removeQueuedAt(0);
    int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 47, strReplaceArgs(QStringLiteral("README.md"), QStringLiteral("hello"),
                                                               QStringLiteral("hi")),
                                         QStringLiteral("a1"))}));
    // The edit has no grant here, so it stops at its card, which is the state wanted for the next
    // sweep.
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    sweep(QStringLiteral("permission card"));
    QVERIFY(m_journey.shot(QStringLiteral("read-aloud-card-") + QLatin1String(persian ? "fa" : "en")));
    QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {taskCall(2, QStringLiteral("k1"), "List the repository", "List the files.")}));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("k1")) >= 0, 20000);
    // The child's stream follows the parent's, as nothing else opens one meanwhile. The child is
    // swept at work, then ended by hand on stream + 1.
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream + 1, 20000);
    sweep(QStringLiteral("sub-agent"));
    QVERIFY(m_journey.feed(stream + 1, {ModelServiceTest::text(QStringLiteral("Listed.")), turnEnded(10, 2)}));
    m_journey.service->finish(stream + 1);
    // The Task's result comes after the child has ended, and the parent's turn can end only after
    // that, hence the order of these two waits.
    QVERIFY(m_journey.waitExecResults(results + 1, 30000));
    QVERIFY(m_journey.endTurn(page, stream));
    // The README edit approved earlier is what the strip lists.
    QTRY_VERIFY_WITH_TIMEOUT(Journey::reviewShown(page), 10000);
    auto *view = Journey::transcript(page);
    // The user's message shows its buttons under the pointer. The enter event goes to the holder
    // and to the content, so it arrives whichever of the two answers to it.
    for (int i = 0; i < view->itemCount(); ++i) {
        const ChatTranscriptView::Item &item = view->itemAt(i);
        if (item.kind == ChatTranscriptView::User && item.holder) {
            view->ensureWidgetVisible(item.holder);
            QEvent enter(QEvent::Enter);
            QCoreApplication::sendEvent(item.holder, &enter);
            if (item.content)
                QCoreApplication::sendEvent(item.content, &enter);
        }
    }
    sweep(QStringLiteral("review and message"));
    QVERIFY(m_journey.shot(QStringLiteral("read-aloud-review-") + QLatin1String(persian ? "fa" : "en")));
    // A message in edit: its field and its buttons.
    auto *editButton = view->findChild<QToolButton *>(QStringLiteral("chatUserEditBtn"));
    QVERIFY(editButton);
    editButton->click();
    QWidget *editor = nullptr;
    // The assignment stands inside the condition, so the field is looked up anew on each try. It
    // does not exist until the edit has opened.
    QTRY_VERIFY_WITH_TIMEOUT((editor = view->findChild<QWidget *>(QStringLiteral("chatUserEdit"))) && editor->isVisible(),
                             10000);
    sweep(QStringLiteral("message in edit"));
    QVERIFY(m_journey.shot(QStringLiteral("read-aloud-edit-") + QLatin1String(persian ? "fa" : "en")));
    auto *cancel = view->findChild<QToolButton *>(QStringLiteral("chatUserCancelEdit"));
    QVERIFY(cancel);
    cancel->click();
    // Either way of ending the edit is accepted, the field deleted or the field hidden.
    QTRY_VERIFY_WITH_TIMEOUT(!view->findChild<QWidget *>(QStringLiteral("chatUserEdit"))
                                 || !view->findChild<QWidget *>(QStringLiteral("chatUserEdit"))->isVisible(),
                             10000);
    // The change is kept first, so the review strip is gone and the sweep of the restored state
    // sees that state alone.
    QVERIFY(Journey::keepAll(page));
    QTRY_VERIFY_WITH_TIMEOUT(!Journey::reviewShown(page), 10000);
    // The id of the send names the checkpoint to go back to. The texts asked on the way come back,
    // and an empty list would mean that no question was put.
    const QStringList asked = Journey::restoreBefore(page, task);
    QVERIFY(!asked.isEmpty());
    sweep(QStringLiteral("restored"));
    QVERIFY(m_journey.shot(QStringLiteral("read-aloud-restored-") + QLatin1String(persian ? "fa" : "en")));
    // Switched to the other language with every row there: they follow.
    Journey::usePersian(!persian);
    // The page's direction shows that the switch has arrived: a run that began in Persian must now
    // read left to right, and the other way round.
    QTRY_COMPARE_WITH_TIMEOUT(page->layoutDirection(), persian ? Qt::LeftToRight : Qt::RightToLeft, 10000);
    // Each row is brought into view and its events are handled, so that a row which follows the
    // language only when it is shown gets the chance to do so before the sweep.
    for (int i = 0; i < view->itemCount(); ++i) {
        if (view->itemAt(i).holder)
            view->ensureWidgetVisible(view->itemAt(i).holder);
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    // Called directly and not through sweep, since that lambda judges in the language the run
    // began with.
    faults << unreadControls(m_journey.window.get(), QStringLiteral("switched"), !persian, seen);
    // Guards against a walk that found nearly nothing and so had no faults: over all the states
    // more than sixty controls must have been asked.
    QVERIFY2(seen > 60, qPrintable(QString::number(seen)));
    faults.removeDuplicates();
    // The faults are printed one by one before the test fails, as the failure message itself gives
    // only their number.
    for (const QString &fault : std::as_const(faults))
        qInfo("%s", qPrintable(fault));
    QVERIFY2(faults.isEmpty(), qPrintable(QString::number(faults.size())));
}

void TestChatJourneys::screenReaderNamesLaterRowsAndPopups_data()
{
    QTest::addColumn<bool>("persian");
    QTest::newRow("English") << false;
    QTest::newRow("Persian") << true;
}

// The rows that come later in a chat and the popups its controls open, as a
// screen reader reads them: a thought, a code card, a shell row, a file's
// change card, a question, a failed turn's retry, each row opened, the
// model picker, the @ list, the More menu, the window maximized; then the
// language switched with all of them there.
void TestChatJourneys::screenReaderNamesLaterRowsAndPopups()
{
    QFETCH(bool, persian);
    Journey::usePersian(persian);
    const auto english = qScopeGuard([] { Journey::usePersian(false); });
    QAccessible::setActive(true);
    const auto quiet = qScopeGuard([] { QAccessible::setActive(false); });
    QStringList faults;
    int seen = 0;
    // Declared empty ahead of the lambdas, which take it by reference; it must be set before the
    // first of them is called.
    ChatPage *page = nullptr;
    // A combo box is read by its value: the composer's are the program's
    // words, as is Auto on the model button.
    const auto comboValues = [&](const QString &state, bool inPersian) {
        // Looks at the boxes of the page alone and, in an English window, finds nothing to report.
        // A value without a Persian letter is a fault even when the box has a Persian name, which
        // the general sweep would let pass.
        for (QComboBox *box : page->findChildren<QComboBox *>()) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(box);
            const QString value = face ? face->text(QAccessible::Value) : QString();
            if (box->isVisibleTo(page) && inPersian && !persianText(value))
                faults << QStringLiteral("%1: QComboBox %2 reads its value [%3] not in Persian").arg(state, box->objectName(), value);
        }
        // A model's name is the catalogue's, Auto is the program's word.
        auto *trigger = page->findChild<ModelPickerTrigger *>(QStringLiteral("chatModelTrigger"));
        // The button is asked only while Auto is chosen; a model's own name would stay in Latin
        // letters. Both its name and its description have to be in Persian then.
        QAccessibleInterface *face = trigger ? QAccessible::queryAccessibleInterface(trigger) : nullptr;
        if (face && inPersian && ModelSelection::isAutoId(trigger->selectedId())
            && (!persianText(face->text(QAccessible::Name)) || !persianText(face->text(QAccessible::Description))))
            faults << QStringLiteral("%1: the model button reads [%2] [%3] not in Persian")
                          .arg(state, face->text(QAccessible::Name), face->text(QAccessible::Description));
    };
    const auto sweep = [&](const QString &state) {
        QCoreApplication::processEvents();
        faults << unreadControls(m_journey.window.get(), state, persian, seen);
        comboValues(state, persian);
    };
    page = m_journey.openChat(QStringLiteral("Later rows"));
    QVERIFY(page);
    auto *view = Journey::transcript(page);
    int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("look around")).isEmpty());
    // One feed gives the thought row and an answer with a fenced block, from which the code card
    // is made.
    QVERIFY(m_journey.feed(stream, {thinking(QStringLiteral("The readme first.")),
                                    ModelServiceTest::text(QStringLiteral("Here:\n\n```cpp\nint main() {}\n```\n"))}));
    int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                         shellApprovalArgs(QStringLiteral("echo spoken-row"),
                                                           QStringLiteral("Auto-review: shell command requires "
                                                                          "approval before running."),
                                                           QStringLiteral("Say it")),
                                         QStringLiteral("sh1"))}));
    // A command read as harmless runs without its card.
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.execResults() > results || Journey::cardShown(page), 20000);
    // With the card up the command waits for it; with the result already there no card exists to
    // approve. The wait above ends on either, so both ways lead on.
    if (Journey::cardShown(page))
        QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(2, 3, writeArgs(QStringLiteral("spoken.txt"), QStringLiteral("one\ntwo\n")),
                                         QStringLiteral("w1"))}));
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.execResults() > results || Journey::cardShown(page), 20000);
    if (Journey::cardShown(page))
        QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    // The controls of the code card and the file card are waited for by name, or the sweep could
    // run before the rows that hold them are built.
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatCodeCopy")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatFileCard")), 10000);
    sweep(QStringLiteral("rows"));
    // A question of the model's, waiting in the composer.
    PermissionEngine *engine = app()->permissionEngine();
    // The question goes straight to the permission engine with the page's own task and
    // conversation, instead of coming through a model's call. It is tied to this page that way,
    // and the turn needs no answer for it afterwards.
    const QString question = engine->requestAsk(
        QStringLiteral("agent.ask_question"), page->activeTaskId(), QStringLiteral("AskQuestion"),
        QJsonDocument::fromJson(R"({"title":"Pick","questions":[{"id":"q1","prompt":"Colour?",
            "options":[{"id":"r","label":"Red"},{"id":"g","label":"Green"}]}]})")
            .object(),
        page->conversationId());
    QVERIFY(!question.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("askQuestionHost"))
                                 && page->findChild<QWidget *>(QStringLiteral("askQuestionHost"))->isVisible(),
                             10000);
    sweep(QStringLiteral("question"));
    QVERIFY(m_journey.shot(QStringLiteral("read-aloud-question-") + QLatin1String(persian ? "fa" : "en")));
    (void)engine->resolveAsk(question, false, nullptr, nullptr);
    // The question is answered with a refusal and must be gone from the page before the turn is
    // ended, so that the end does not meet an open ask.
    QTRY_VERIFY_WITH_TIMEOUT(page->activeAskId().isEmpty(), 10000);
    QVERIFY(m_journey.endTurn(page, stream));
    // Every row opened: the thought, the tool rows, the file's card.
    int opened = 0;
    // Pairs the name of each opening button with the name of the part it opens, so that one loop
    // can serve three kinds of rows.
    const QList<std::pair<const char *, const char *>> toggles{
        {"chatThinkChevron", "chatThinkBody"}, {"chatToolChevron", "chatToolBody"}, {"chatFileChevron", "chatFileBody"}};
    for (const auto &[toggle, part] : toggles) {
        for (QAbstractButton *chevron : view->findChildren<QAbstractButton *>(QLatin1String(toggle))) {
            // The row's body beside the chevron: a shut one is opened.
            QWidget *body = nullptr;
            // Climbs from the button until an ancestor contains a part of that name, and takes the
            // first one found. This reaches the body of the same row without knowing how deep the
            // button lies in it.
            for (QWidget *up = chevron->parentWidget(); up && !body; up = up->parentWidget())
                body = up->findChild<QWidget *>(QLatin1String(part));
            // A click on an open row would shut it, so only rows whose part is hidden are clicked.
            // Buttons that are hidden or disabled are left alone, as a user could not press them.
            if (chevron->isVisible() && chevron->isEnabled() && body && body->isHidden()) {
                QTest::mouseClick(chevron, Qt::LeftButton);
                ++opened;
            }
        }
    }
    // Without this a change of names would leave the loop with nothing to open, and the sweep
    // below would read the closed rows again.
    QVERIFY2(opened >= 1, qPrintable(QString::number(opened)));
    // The rows open in an animation of their height: read once it is done.
    QTRY_VERIFY_WITH_TIMEOUT(view->findChildren<QPropertyAnimation *>(QStringLiteral("chatExpandAnim")).isEmpty(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(view->findChild<QWidget *>(QStringLiteral("chatToolTerminal"))
                                 && view->findChild<QWidget *>(QStringLiteral("chatToolTerminal"))->isVisible(),
                             10000);
    QCoreApplication::processEvents();
    sweep(QStringLiteral("rows opened"));
    QVERIFY(m_journey.shot(QStringLiteral("read-aloud-rows-") + QLatin1String(persian ? "fa" : "en")));

    // A turn that fails: its error row and retry.
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("fail now")).isEmpty());
    QVERIFY(m_journey.service->send(stream, failedEnd("internal", "upstream broke")));
    m_journey.service->server.streamEnd(stream);
    // The turn may end at once or be tried again on a new stream. Waiting for either covers both,
    // and the block that follows fails the second try in the same way.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy() || m_journey.streams() > stream, 20000);
    if (m_journey.streams() > stream) {
        QVERIFY(m_journey.service->send(stream + 1, failedEnd("internal", "upstream broke")));
        m_journey.service->server.streamEnd(stream + 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatTurnError"))
                                 && page->findChild<QWidget *>(QStringLiteral("chatTurnError"))->isVisible(),
                             10000);
    sweep(QStringLiteral("failed turn"));

    // The popups the composer opens, once before the switch of language
    // and once after it.
    const auto sweepPopups = [&](const QString &when, bool inPersian) {
        // A QVERIFY in here leaves only the lambda, not the test. That is why the test asks
        // currentTestFailed after each call and returns by itself.
        auto *trigger = page->findChild<QWidget *>(QStringLiteral("chatModelTrigger"));
        QVERIFY(trigger);
        QTest::mouseClick(trigger, Qt::LeftButton);
        QWidget *picker = nullptr;
        // The picker is looked up within the condition, as it may be made only by the click.
        QTRY_VERIFY_WITH_TIMEOUT((picker = page->findChild<QWidget *>(QStringLiteral("modelPickerPopup"))) && picker->isVisible(),
                                 10000);
        faults << unreadControls(picker, when + QStringLiteral("model picker"), inPersian, seen);
        QTest::keyClick(picker, Qt::Key_Escape);
        // The picker has to be gone before the next popup is opened; the key and the click that
        // follow would otherwise go to it.
        QTRY_VERIFY_WITH_TIMEOUT(!picker->isVisible(), 10000);
        Journey::type(page, QStringLiteral("@"));
        QWidget *mentions = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((mentions = page->findChild<QWidget *>(QStringLiteral("mentionPopup"))) && mentions->isVisible(),
                                 10000);
        // Offscreen no bridge is active, so Qt tells no cached interface of
        // the list's refill and its cells would read the last opening's rows
        // (as nothing): the list's interface is made afresh, as a bridge's
        // reset would.
        if (!QAccessible::isActive())
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(mentions)));
        // The entries of this list are names of files, which stay in Latin letters. So the sweep
        // is told that the window is not Persian, and unreadItems that the words are not the
        // program's.
        faults << unreadControls(mentions, when + QStringLiteral("mentions"), false, seen);
        faults << unreadItems(mentions, when + QStringLiteral("mention items"), inPersian, false, seen);
        auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
        // Escape closes the list but leaves the typed sign, so the field is cleared to hand an
        // empty composer to the next step.
        QTest::keyClick(prompt, Qt::Key_Escape);
        prompt->clear();
        QMenu *more = nullptr;
        // Armed before the click, because a menu can run an event loop of its own and keep the
        // click from returning until it is closed. The timer fires inside that loop, reads the
        // menu and closes it.
        QTimer::singleShot(0, page, [&] {
            more = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (more) {
                faults << unreadControls(more, when + QStringLiteral("more menu"), inPersian, seen);
                faults << unreadItems(more, when + QStringLiteral("more menu items"), inPersian, true, seen);
                more->close();
            }
        });
        QTest::mouseClick(page->findChild<QWidget *>(QStringLiteral("chatOverflowButton")), Qt::LeftButton);
        // Only tests that a menu was found; by now it is closed. The wait also keeps the lambda's
        // locals alive for a timer that fires late.
        QTRY_VERIFY_WITH_TIMEOUT(more, 10000);
    };
    sweepPopups(QString(), persian);
    // Carries a failure inside the lambda over to the test, which would go on otherwise with a
    // popup possibly still open.
    if (QTest::currentTestFailed())
        return;

    // The window maximized and back: the frame's buttons say what they do.
    m_journey.window->showMaximized();
    // The window's state is waited for because the change of state may be reported only after the
    // call returns.
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.window->isMaximized(), 10000);
    sweep(QStringLiteral("maximized"));
    m_journey.window->showNormal();
    QTRY_VERIFY_WITH_TIMEOUT(!m_journey.window->isMaximized(), 10000);

    // Switched to the other language with every row there: they follow.
    Journey::usePersian(!persian);
    QTRY_COMPARE_WITH_TIMEOUT(page->layoutDirection(), persian ? Qt::LeftToRight : Qt::RightToLeft, 10000);
    QCoreApplication::processEvents();
    faults << unreadControls(m_journey.window.get(), QStringLiteral("switched"), !persian, seen);
    comboValues(QStringLiteral("switched"), !persian);
    // The prefix marks the faults of the second round; without it they could not be told from
    // those of the first and would be merged as duplicates.
    sweepPopups(QStringLiteral("switched: "), !persian);
    if (QTest::currentTestFailed())
        return;
    // Named for the language now on screen, hence the reversed choice compared with the pictures
    // before the switch.
    QVERIFY(m_journey.shot(QStringLiteral("read-aloud-switched-") + QLatin1String(persian ? "en" : "fa")));
    QVERIFY2(seen > 60, qPrintable(QString::number(seen)));
    faults.removeDuplicates();
    for (const QString &fault : std::as_const(faults))
        qInfo("%s", qPrintable(fault));
    QVERIFY2(faults.isEmpty(), qPrintable(QString::number(faults.size())));
}

void TestChatJourneys::shellRefusedByTheUser()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Refused"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("remove it")).isEmpty());
    // The file is the witness: it must still be there at the end, which shows that the refused rm
    // did not run.
    writeFile(m_journey.ws("keep.txt"), "keep\n");
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                         shellApprovalArgs(QStringLiteral("rm keep.txt"),
                                                           QStringLiteral("Auto-review: shell command requires "
                                                                          "approval before running.")),
                                         QStringLiteral("r1"))}));
    QVERIFY(Journey::reject(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    const QByteArray told = m_journey.service->appendsOf(QStringLiteral("exec")).constLast().message;
    // The words decide what the model does next. Told of a refusal by the user it has nothing to
    // repeat, while the review's text would ask for another try.
    QVERIFY2(told.contains("User rejected this tool call"), told.constData());
    QVERIFY2(!told.contains("Auto-review"), told.constData());
    const int row = Journey::rowOfCall(page, QStringLiteral("r1"));
    QVERIFY(row >= 0);
    // Compared with the translated word, so the check holds for whatever language the window has.
    QTRY_COMPARE_WITH_TIMEOUT(verbOf(page, row), QCoreApplication::translate("QObject", "Denied"), 10000);
    auto *detail = Journey::transcript(page)->itemAt(row).content->findChild<QLabel *>(QStringLiteral("chatToolDetail"));
    QVERIFY(detail);
    // The refused row still shows its command, so the user can see later what was turned down.
    QCOMPARE(detail->text(), QStringLiteral("rm keep.txt"));
    QVERIFY(m_journey.endTurn(page, stream));
    QVERIFY(m_journey.shot(QStringLiteral("shell-denied-row")));
    QVERIFY(QFile::exists(m_journey.ws("keep.txt")));
    // The word itself must be missing, in singular and plural, as a command that was refused did
    // not run.
    for (const QString &summary : Journey::textsOf(page, ChatTranscriptView::Summary))
        QVERIFY2(!summary.contains(QStringLiteral("command")), qPrintable(summary));
}

void TestChatJourneys::shellRowWaitsForItsApproval_data()
{
    QTest::addColumn<bool>("persian");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("waiting");

    // Title, reason and waiting text are what the card and the row must show word for word; the
    // request that is fed is the same English one in both rows.
    QTest::newRow("English window") << false << "Shell needs approval"
                                    << "Auto-review: shell command requires approval before running."
                                    << "Waiting for approval";
    QTest::newRow("Persian window") << true << QString::fromUtf8("پوسته به تأیید نیاز دارد")
                                    << QString::fromUtf8("بازبینی خودکار: فرمان پوسته پیش از اجرا به تأیید نیاز دارد.")
                                    << QString::fromUtf8("در انتظار تأیید");
}

// While its card waits the command's row says so, in the window's language
// like the card's title the engine named; it runs only once allowed.
namespace {

// Counts the paints and timer ticks of a window's widgets and the objects
// under them while it is watched.
class WindowStillness final : public QObject {
public:
    explicit WindowStillness(QWidget *window)
        : m_window(window)
    {
        // The filter sits on the application and not on the window, as an event filter on the
        // window would see the window's own events and not those of its children.
        qApp->installEventFilter(this);
    }
    ~WindowStillness() override { qApp->removeEventFilter(this); }
    // Waits until a span of `quietMs` passes with nothing counted, then
    // counts from zero.
    [[nodiscard]] bool settle(int quietMs, int timeoutMs)
    {
        // Each round clears the counts and then waits the full quietMs, so true means an empty
        // span that has just ended, and busy counts on from there. On a timeout the counts of the
        // last round remain and tell what kept moving. The last round may end a little after
        // timeoutMs.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            m_counts.clear();
            QTest::qWait(quietMs);
            if (m_counts.isEmpty())
                return true;
        }
        return false;
    }
    // Empty when nothing was counted. An entry is the kind of event, the path of the receiver and
    // the number of times; the QMap keeps the entries in order.
    [[nodiscard]] QStringList busy() const
    {
        QStringList out;
        for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it)
            out << QStringLiteral("%1 \u00d7%2").arg(it.key()).arg(it.value());
        return out;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint && event->type() != QEvent::Timer)
            return false;
        // Climbs from the receiver: an event counts only if the watched window is among its
        // ancestors or is the receiver itself. Timers of services that live outside the window do
        // not matter here.
        for (QObject *o = watched; o; o = o->parent()) {
            if (o == m_window) {
                QString where;
                for (QObject *up = watched; up && up != m_window; up = up->parent())
                    where += QStringLiteral("/%1 %2").arg(QString::fromLatin1(up->metaObject()->className()), up->objectName());
                // The key is the kind and then the chain of classes and names from the receiver up
                // to the window, which is left out. A tick of a timer named blink in a label reads
                // "timer/QTimer blink/QLabel" and so on; an event of the window itself is the bare
                // word.
                ++m_counts[(event->type() == QEvent::Paint ? QStringLiteral("paint") : QStringLiteral("timer")) + where];
                break;
            }
        }
        return false;
    }

private:
    // Compared as an address and not owned; the watcher must not outlive the window it was given.
    QWidget *m_window;
    QMap<QString, int> m_counts;
};

} // namespace

void TestChatJourneys::shellRowWaitsForItsApproval()
{
    QFETCH(bool, persian);
    QFETCH(QString, title);
    QFETCH(QString, reason);
    QFETCH(QString, waiting);
    Journey::usePersian(persian);
    // The guard is made right after the switch, so that a failing check in the middle does not
    // leave the following tests with a Persian window.
    const auto english = qScopeGuard([] { Journey::usePersian(false); });
    ChatPage *page = m_journey.openChat(QStringLiteral("Waiting"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("count")).isEmpty());
    const int results = m_journey.execResults();
    // The model's description of the command is its own words: kept whole,
    // full stop and all, inside a right-to-left card.
    const QString description = QStringLiteral("Count the files.");
    QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                         shellApprovalArgs(QStringLiteral("touch counted.txt && echo counted"),
                                                           QStringLiteral("Auto-review: shell command requires "
                                                                          "approval before running."),
                                                           description),
                                         QStringLiteral("w1"))}));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    // The card is read line by line. value gives an empty string for a line that is missing, so a
    // shorter card fails the comparison instead of ending the program.
    const QStringList card = Journey::cardText(page).split(QLatin1Char('\n'));
    QCOMPARE(card.value(0), title);
    QCOMPARE(card.value(1), reason);
    // The description is wrapped in U+2068 and U+2069, an isolate whose direction follows its
    // first strong letter. Without it the full stop of the English sentence would move to the
    // other side in the Persian card.
    QCOMPARE(card.value(2), QCoreApplication::translate("ChatPage", "Description: %1")
                                .arg(QChar(0x2068) + description + QChar(0x2069)));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("w1")) >= 0, 10000);
    const int row = Journey::rowOfCall(page, QStringLiteral("w1"));
    // The row and the status line have to say the same, so the user learns of the waiting at both
    // places.
    QTRY_COMPARE_WITH_TIMEOUT(verbOf(page, row), waiting, 10000);
    QCOMPARE(Journey::transcript(page)->agentStatusText(), waiting);
    QVERIFY(m_journey.shot(persian ? QStringLiteral("shell-waiting-fa") : QStringLiteral("shell-waiting")));
    // Left waiting, the page comes to rest: no animation runs in it, and the
    // status line still says what it waits for.
    const auto moving = [page] {
        // Searches the page's whole object tree, so an animation held by a widget deep in a row
        // counts as much as one of the page itself.
        const auto animations = page->findChildren<QAbstractAnimation *>();
        return std::any_of(animations.cbegin(), animations.cend(),
                           [](const QAbstractAnimation *a) { return a->state() == QAbstractAnimation::Running; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(!moving(), 15000);
    QCOMPARE(Journey::transcript(page)->agentStatusText(), waiting);
    QVERIFY(m_journey.shot(persian ? QStringLiteral("shell-waiting-rested-fa") : QStringLiteral("shell-waiting-rested")));
    // The engine's ask reached the sessions: the run waits for the user, and
    // stops waiting once answered.
    QVERIFY(app()->agentSessions()->isWaitingForUser(page->conversationId()));
    // The Agents list in view beside the waiting chat, the user away: no
    // widget of the window paints and no timer of the window ticks.
    auto *side = m_journey.window->findChild<SidePanel *>();
    QVERIFY(side);
    // The panel is opened after the waiting state was checked, because the list shows the waiting
    // chat as well and must not move for it either.
    side->show();
    side->setActivity(AppSettings::Activity::Agents);
    auto *agentList = m_journey.window->findChild<AgentListWidget *>();
    QTRY_VERIFY_WITH_TIMEOUT(agentList && agentList->isVisible(), 10000);
    // The focus on the list's rows: a text field's caret blinks by the
    // platform's rule, wherever it is.
    if (auto *rows = agentList->findChild<QWidget *>(QStringLiteral("agentListScroll")))
        rows->setFocus(Qt::OtherFocusReason);
    // Showing the panel can start animations of its own; they are given time to run out before the
    // counting begins.
    QTRY_VERIFY_WITH_TIMEOUT(!moving(), 15000);
    {
        // The block ends the watcher's life before the card is approved, since from then on the
        // window is meant to paint.
        WindowStillness still(m_journey.window.get());
        // The list's first paint after it is shown.
        QVERIFY2(still.settle(500, 15000), qPrintable(still.busy().join(QStringLiteral(", "))));
        // Five seconds of event loop, so a timer with a period below that shows itself at least
        // once.
        QTest::qWait(5000);
        QVERIFY2(still.busy().isEmpty(), qPrintable(still.busy().join(QStringLiteral(", "))));
    }
    QVERIFY(app()->agentSessions()->isWaitingForUser(page->conversationId()));
    QVERIFY(Journey::approve(page));
    // The session's waiting flag must fall with the answer, not with the end of the turn, which
    // comes later here.
    QTRY_VERIFY_WITH_TIMEOUT(!app()->agentSessions()->isWaitingForUser(page->conversationId()), 10000);
    QVERIFY(m_journey.waitExecResults(results + 1));
    QTRY_COMPARE_WITH_TIMEOUT(Journey::transcript(page)->shellOutputAt(row), QStringLiteral("counted\n"), 10000);
    // The waiting text is waited away first; the exact finished verb is compared after the turn
    // has ended.
    QTRY_VERIFY_WITH_TIMEOUT(verbOf(page, row) != waiting, 10000);
    QVERIFY(m_journey.endTurn(page, stream));
    QCOMPARE(verbOf(page, row), ChatToolView::toolVerb(QStringLiteral("Shell"), false));
}

void TestChatJourneys::overwriteShowsWhatChanged_data()
{
    QTest::addColumn<bool>("applyAtOnce");
    // The two rows take the two ways a write can go: straight to its file, or held back until the
    // user keeps it.
    QTest::newRow("written at once") << true;
    QTest::newRow("staged for review") << false;
}

// A Write over a file that was there shows the lines it took away beside
// the ones it added, not the whole file as new.
void TestChatJourneys::overwriteShowsWhatChanged()
{
    QFETCH(bool, applyAtOnce);
    app()->settings()->setAgentAutoApplyWrites(applyAtOnce);
    // Granted, so that no card comes up; what is tested is how the change is shown, not the
    // asking.
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    const auto revoke = qScopeGuard([] { app()->permissionEngine()->revoke(QStringLiteral("fs.write")); });
    const QString name = applyAtOnce ? QStringLiteral("poem.txt") : QStringLiteral("staged-poem.txt");
    writeFile(m_journey.ws(name), "roses\nare red\nviolets\n");
    ChatPage *page = m_journey.openChat(QStringLiteral("Overwrite"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("rewrite the poem")).isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 3, writeArgs(name, QStringLiteral("roses\nare blue\nviolets\n")),
                                         QStringLiteral("o1"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QVERIFY(m_journey.endTurn(page, stream));
    // Gives null while the row, its content or its card is missing. The wait below needs both a
    // card and a preview that has been filled.
    const auto card = [&]() -> ChatFileChangeCard * {
        const int row = Journey::rowOfCall(page, QStringLiteral("o1"));
        if (row < 0)
            return nullptr;
        const ChatTranscriptView::Item &item = Journey::transcript(page)->itemAt(row);
        return item.content ? item.content->findChild<ChatFileChangeCard *>() : nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(card() && !card()->preview().isEmpty(), 10000);
    QCOMPARE(card()->kind(), ChatFileChangeCard::Changed);
    // The line end in front ties the sign to the start of a line, so a minus or plus inside the
    // text cannot be taken for a removed or added line.
    QVERIFY2(card()->preview().contains(QStringLiteral("\n-are red")), qPrintable(card()->preview()));
    QVERIFY2(card()->preview().contains(QStringLiteral("\n+are blue")), qPrintable(card()->preview()));
    // Only the middle one of three lines differs. Roses and violets stand in both texts, and
    // counting them would give three removed and three added.
    QCOMPARE(card()->removedCount(), 1);
    QCOMPARE(card()->addedCount(), 1);
    QVERIFY(m_journey.shot(applyAtOnce ? QStringLiteral("overwrite-card") : QStringLiteral("overwrite-card-staged")));
    // A staged write is still waiting at this point and needs the user's Keep All; the strip must
    // then be gone.
    if (!applyAtOnce) {
        QVERIFY(Journey::keepAll(page));
        QTRY_VERIFY_WITH_TIMEOUT(!Journey::reviewShown(page), 10000);
    }
    // Both ways must end with the same bytes on the disk.
    QCOMPARE(readAll(m_journey.ws(name)), QByteArray("roses\nare blue\nviolets\n"));
}

// A turn the service fails (and the one automatic retry it fails again) ends
// in one error row; no line names an event.
void TestChatJourneys::failedTurnShowsOneError()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Failing"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("try it")).isEmpty());
    // Text and failure go out in one piece, so the failure meets a turn that has already begun its
    // answer.
    QVERIFY(m_journey.service->send(stream, frame(text(QStringLiteral("Starting")))
                                                + failedEnd("internal", "upstream broke")));
    m_journey.service->server.streamEnd(stream);
    // A retry may follow once; it fails the same way.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy() || m_journey.streams() > stream, 20000);
    // Whether a second try comes is left open, but if it does it has to fail too. A try left
    // unanswered would keep the page busy until the wait runs out.
    if (m_journey.streams() > stream) {
        QVERIFY(m_journey.service->send(stream + 1, failedEnd("internal", "upstream broke")));
        m_journey.service->server.streamEnd(stream + 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);
    QCoreApplication::processEvents();
    // Two failures may lie behind this row, and yet a single error may stand in the chat.
    QCOMPARE(Journey::textsOf(page, ChatTranscriptView::Error).size(), 1);
    // The names of events begin with "agent.", and no system line may show one to the user.
    for (const QString &line : Journey::textsOf(page, ChatTranscriptView::System))
        QVERIFY2(!line.contains(QStringLiteral("agent.")), qPrintable(line));
    // The service's words, not its JSON, inside the row's border.
    QCOMPARE(Journey::textsOf(page, ChatTranscriptView::Error).constFirst(),
             QStringLiteral("Something went wrong: upstream broke"));
    auto *error = page->findChild<QWidget *>(QStringLiteral("chatTurnError"));
    QVERIFY(error);
    QTRY_VERIFY_WITH_TIMEOUT(error->isVisible(), 10000);
    auto *label = error->findChild<QLabel *>(QStringLiteral("chatTurnErrorLabel"));
    // The label has to keep at least 8 pixels from the left edge and about 6 from the right one,
    // which leaves room for the row's border.
    QVERIFY2(label->geometry().left() >= 8 && label->geometry().right() <= error->width() - 6,
             qPrintable(QStringLiteral("%1..%2 of %3").arg(label->geometry().left()).arg(label->geometry().right()).arg(error->width())));
    QVERIFY(m_journey.shot(QStringLiteral("failed-turn")));
}

// An edit asked for, approved on the card, listed for review and kept; the
// next turn's edit is undone from the strip.
void TestChatJourneys::editApprovedKeptAndUndone()
{
    writeFile(m_journey.ws("src.txt"), "alpha\nbeta\n");
    ChatPage *page = m_journey.openChat(QStringLiteral("Edit"));
    QVERIFY(page);
    // Two turns follow each other in this chat, so the stream and the count of results are set
    // again for the second.
    int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("rename beta")).isEmpty());
    int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 47, strReplaceArgs(QStringLiteral("src.txt"), QStringLiteral("beta"),
                                                               QStringLiteral("gamma")),
                                         QStringLiteral("e1"))}));
    QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    // The file is changed as soon as the edit is approved; the review that follows decides whether
    // it stays, not whether it is written.
    QCOMPARE(readAll(m_journey.ws("src.txt")), QByteArray("alpha\ngamma\n"));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::reviewShown(page), 10000);
    QVERIFY(m_journey.endTurn(page, stream));
    QVERIFY(m_journey.shot(QStringLiteral("edit-review-strip")));
    QVERIFY(m_journey.shot(QStringLiteral("edit-review-strip-dark"), ThemeManager::ResolvedTheme::Dark));
    QVERIFY(Journey::keepAll(page));
    QTRY_VERIFY_WITH_TIMEOUT(!Journey::reviewShown(page), 10000);
    // Keeping writes nothing: the bytes are the same as before the click.
    QCOMPARE(readAll(m_journey.ws("src.txt")), QByteArray("alpha\ngamma\n"));

    // The second edit is undone; the kept one stays.
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    // The second turn has its grant, so it goes without a card, and the difference between the two
    // edits lies in their review alone.
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("and alpha")).isEmpty());
    results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 47, strReplaceArgs(QStringLiteral("src.txt"), QStringLiteral("alpha"),
                                                               QStringLiteral("delta")),
                                         QStringLiteral("e2"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QCOMPARE(readAll(m_journey.ws("src.txt")), QByteArray("delta\ngamma\n"));
    QVERIFY(m_journey.endTurn(page, stream));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::reviewShown(page), 10000);
    // The returned texts are the questions that were put on the way; an undo without a question
    // would be an error here.
    QVERIFY(!Journey::undoAll(page).isEmpty());
    // The undo leads back to the state that was kept, not to the file's first text: alpha returns,
    // gamma remains. Had the keep been forgotten, beta would be back.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_journey.ws("src.txt")), QByteArray("alpha\ngamma\n"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!Journey::reviewShown(page), 10000);
    app()->permissionEngine()->revoke(QStringLiteral("fs.write"));
}

// A Write exec request makes a file and changes another; the restore of the
// message's checkpoint puts both back, and the chat stays open.
void TestChatJourneys::restoreAfterAnEdit()
{
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    writeFile(m_journey.ws("story.txt"), "once\n");
    ChatPage *page = m_journey.openChat(QStringLiteral("Restore"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    // The id of the task is kept because it names the checkpoint taken before this message.
    const QString task = m_journey.send(page, QStringLiteral("write the story"));
    QVERIFY(!task.isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 3, writeArgs(QStringLiteral("story.txt"), QStringLiteral("twice\n")),
                                         QStringLiteral("w1")),
                                    exec(2, 3, writeArgs(QStringLiteral("fresh.txt"), QStringLiteral("new\n")),
                                         QStringLiteral("w2"))}));
    // Two calls were fed in one go, so two results have to come before the turn may end.
    QVERIFY(m_journey.waitExecResults(results + 2));
    QVERIFY(m_journey.endTurn(page, stream));
    QCOMPARE(readAll(m_journey.ws("story.txt")), QByteArray("twice\n"));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::transcript(page)->itemCount() > 0, 10000);
    // The overwrite reads as a change of the file it replaced, the new file as new.
    const auto cardOf = [&](const QString &call) -> ChatFileChangeCard * {
        const int row = Journey::rowOfCall(page, call);
        const ChatTranscriptView::Item &item = Journey::transcript(page)->itemAt(row);
        return row >= 0 && item.content ? item.content->findChild<ChatFileChangeCard *>() : nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(cardOf(QStringLiteral("w1")) && cardOf(QStringLiteral("w2")), 10000);
    QCOMPARE(cardOf(QStringLiteral("w1"))->kind(), ChatFileChangeCard::Changed);
    QCOMPARE(cardOf(QStringLiteral("w2"))->kind(), ChatFileChangeCard::Created);
    // One question and no second: nobody has touched the files since, so there is no conflict to
    // ask about.
    const QStringList asked = Journey::restoreBefore(page, task);
    QCOMPARE(asked.size(), 1);
    // The English window counts in English: one turn, two files.
    QVERIFY2(asked.first().contains(QStringLiteral("(1 turn in the chain)")), qPrintable(asked.first()));
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_journey.ws("story.txt")), QByteArray("once\n"), 10000);
    // Going back means deleting a file that was not there before the message, not leaving it with
    // old text.
    QVERIFY(!QFile::exists(m_journey.ws("fresh.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::textsOf(page, ChatTranscriptView::System)
                                 .contains(QStringLiteral("• restored checkpoint chain (2 files, 1 turn)")),
                             10000);
    // The restore acts on the conversation in place; the tab in front must still be this one.
    QCOMPARE(m_journey.editor->currentAgentId(), page->conversationId());
    QVERIFY(m_journey.shot(QStringLiteral("restored")));
    app()->permissionEngine()->revoke(QStringLiteral("fs.write"));
}

void TestChatJourneys::writeBackAfterAHandEdit_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("handEdit");
    QTest::addColumn<QString>("answer"); // the button of the question about changed files

    // Four ways of going back, each with both answers, make eight rows. The answer is the object
    // name of the button to press, and an empty one means that the question must not come.
    for (const char *action : {"restore before the message", "revert all", "edit and resend", "undo the turn"}) {
        QTest::addRow("%s, hand edits kept", action) << action << true << "restoreKeepMine";
        QTest::addRow("%s, the checkpoint's taken", action) << action << true << "restoreTakeCheckpoint";
    }
    QTest::newRow("restore without a hand edit asks nothing") << "restore before the message" << false << "";
    // Cancel is an answer of its own: the files stay as the user left them, as with keeping.
    QTest::newRow("revert all cancelled at the question") << "revert all" << true << "cancel";
    // The review strip's Undo All asks the same question.
    QTest::newRow("undo all, hand edits kept") << "undo all" << true << "restoreKeepMine";
    QTest::newRow("undo all, the earlier text taken") << "undo all" << true << "restoreTakeCheckpoint";
    QTest::newRow("undo all without a hand edit asks nothing") << "undo all" << false << "";
    QTest::newRow("undo all cancelled at the question") << "undo all" << true << "cancel";
}

// A turn's Write changes a file and makes another in a new folder; the user
// then edits both by hand. A write-back of the checkpoint names both and asks:
// kept, they stay as the user left them; taken, they come back as before the
// turn and the folder the agent made goes with the file.
void TestChatJourneys::writeBackAfterAHandEdit()
{
    QFETCH(QString, action);
    QFETCH(bool, handEdit);
    QFETCH(QString, answer);
    // Granted, as the writes are only the setup here; the questions of interest come later, from
    // going back.
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    const auto revoke = qScopeGuard([] { app()->permissionEngine()->revoke(QStringLiteral("fs.write")); });
    writeFile(m_journey.ws("story.txt"), "once\n");
    // A folder left by the row before would not count as made by this turn, and the check at the
    // end that it has gone would then mean nothing.
    QVERIFY(!QFileInfo::exists(m_journey.ws("made")) || QDir(m_journey.ws("made")).removeRecursively());
    ChatPage *page = m_journey.openChat(QStringLiteral("Hand edit"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    const QString task = m_journey.send(page, QStringLiteral("write the story"));
    QVERIFY(!task.isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 3, writeArgs(QStringLiteral("story.txt"), QStringLiteral("twice\n")),
                                         QStringLiteral("w1")),
                                    exec(2, 3, writeArgs(QStringLiteral("made/deep/fresh.txt"), QStringLiteral("new\n")),
                                         QStringLiteral("w2"))}));
    QVERIFY(m_journey.waitExecResults(results + 2));
    QVERIFY(m_journey.endTurn(page, stream));
    QCOMPARE(readAll(m_journey.ws("made/deep/fresh.txt")), QByteArray("new\n"));
    // The edits are made after the turn has ended, so both files differ from what the agent wrote.
    // This difference is what the question is about.
    if (handEdit) {
        writeFile(m_journey.ws("story.txt"), "mine\n");
        writeFile(m_journey.ws("made/deep/fresh.txt"), "new\nand mine\n");
    }

    // One row asks its questions in the dark theme.
    const bool dark = QTest::currentDataTag() == QByteArrayLiteral("undo all cancelled at the question");
    if (dark)
        app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    const auto light = qScopeGuard([dark] {
        if (dark)
            app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    });
    QStringList changedQuestion;
    // Called for each message box that comes up, since a modal box holds the code that opened it
    // and has to be answered from inside. The box about changed files is known by its object name;
    // another one, such as the plain confirmation, gets a Yes.
    ModalAnswer answering([&](QMessageBox *box) {
        // The theme's buttons: words alone, no platform balls or red cross.
        for (QAbstractButton *b : box->buttons())
            QVERIFY2(b->icon().isNull(), qPrintable(box->objectName() + QLatin1Char(' ') + b->text()));
        if (dark)
            QVERIFY(TestShots::saveAsShown(box, QStringLiteral("journeys"),
                                           QStringLiteral("question-dark-") + QString::number(answering.count())));
        if (box->objectName() == QLatin1String("chatRestoreConflictDialog")) {
            // Kept outside the handler, so the test can later count how often the question came
            // and read what it named.
            changedQuestion << box->text();
            if (QTest::currentDataTag() == QByteArrayLiteral("revert all, hand edits kept"))
                QVERIFY(TestShots::saveAsShown(box, QStringLiteral("journeys"), QStringLiteral("restore-changed-files")));
            if (QTest::currentDataTag() == QByteArrayLiteral("undo all, hand edits kept"))
                QVERIFY(TestShots::saveAsShown(box, QStringLiteral("journeys"), QStringLiteral("undo-all-changed-files")));
            if (answer == QLatin1String("cancel"))
                box->button(QMessageBox::Cancel)->click();
            else
                box->findChild<QPushButton *>(answer)->click();
        } else {
            box->button(QMessageBox::Yes)->click();
        }
    });
    // The stream that a resend would open, read before the action so that a quick start cannot
    // raise the count first.
    const int resent = m_journey.streams() + 1;
    // The signals are emitted as the transcript would emit them when its buttons are pressed; the
    // other actions go through the page's methods or a real click.
    if (action == QLatin1String("restore before the message")) {
        emit Journey::transcript(page)->restoreCheckpointRequested(task);
    } else if (action == QLatin1String("revert all")) {
        page->revertAllConversationChanges();
    } else if (action == QLatin1String("undo the turn")) {
        page->undoLastAgentTurn();
    } else if (action == QLatin1String("undo all")) {
        // Both files must be listed before the click, or Undo All would act on a part of the
        // changes.
        QTRY_COMPARE_WITH_TIMEOUT(page->reviewChanges().size(), 2, 10000);
        auto *undo = page->findChild<QPushButton *>(QStringLiteral("chatReviewUndoAll"));
        QVERIFY(undo);
        QTRY_VERIFY_WITH_TIMEOUT(undo->isVisible(), 10000);
        QTest::mouseClick(undo, Qt::LeftButton);
        // The Undo All question, then the one about the changed files.
        QTRY_VERIFY_WITH_TIMEOUT(answering.count() >= (handEdit ? 2 : 1), 10000);
        // The undo goes on after its questions; the files are compared only when the page says
        // that it has finished.
        QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    } else {
        emit Journey::transcript(page)->editUserMessageRequested(task, QStringLiteral("write it again"));
    }
    // In this order the wait cannot pass too early: restoreRunning is false before the action
    // begins as well, but a question answered shows that it has begun.
    QTRY_VERIFY_WITH_TIMEOUT(answering.count() >= 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    const QStringList shown = Journey::textsOf(page, ChatTranscriptView::System);
    QVERIFY2(shown.filter(QStringLiteral("restore failed")).isEmpty(), qPrintable(shown.join('\n')));

    // Asked once for both files together, and not at all when nothing was edited by hand.
    QCOMPARE(changedQuestion.size(), handEdit ? 1 : 0);
    if (handEdit) {
        QVERIFY2(changedQuestion.first().contains(QStringLiteral("\u2022 story.txt"))
                     && changedQuestion.first().contains(QStringLiteral("\u2022 made/deep/fresh.txt")),
                 qPrintable(changedQuestion.first()));
    }
    // Kept covers two answers, keeping one's own and cancelling. Without a hand edit it is false,
    // as going back then simply happens, and with the checkpoint taken it is false as well.
    const bool kept = handEdit && answer != QLatin1String("restoreTakeCheckpoint");
    if (action == QLatin1String("undo all")) {
        if (handEdit)
            QVERIFY2(changedQuestion.first().contains(QStringLiteral("before the agent's change")),
                     qPrintable(changedQuestion.first()));
        // Kept, the changes stay listed for a later decision; no warning follows the answer.
        QCOMPARE(page->reviewChanges().size(), kept ? 2 : 0);
        // The confirmation makes one box, and the question about changed files a second. A third
        // would be a message after the decision.
        QCOMPARE(answering.count(), handEdit ? 2 : 1);
    }
    if (kept) {
        QCOMPARE(readAll(m_journey.ws("story.txt")), QByteArray("mine\n"));
        QCOMPARE(readAll(m_journey.ws("made/deep/fresh.txt")), QByteArray("new\nand mine\n"));
    } else {
        // The old text is waited for, and only then is the folder looked at, since the files are
        // put back one after another.
        QTRY_COMPARE_WITH_TIMEOUT(readAll(m_journey.ws("story.txt")), QByteArray("once\n"), 10000);
        QVERIFY(!QFileInfo::exists(m_journey.ws("made/deep/fresh.txt")));
        // The folders the agent made for the file held nothing else.
        QVERIFY(!QFileInfo::exists(m_journey.ws("made")));
    }
    // Only this action starts a new turn. It is ended here so that the test does not leave an
    // unanswered stream.
    if (action == QLatin1String("edit and resend") && answer != QLatin1String("cancel")) {
        QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= resent, 20000);
        QVERIFY(m_journey.endTurn(page, resent));
    }
}

void TestChatJourneys::subagentRowAndProgress_data()
{
    QTest::addColumn<bool>("childFails");
    QTest::newRow("child completes") << false;
    QTest::newRow("child fails") << true;
}

// Task through CallDynamicTool: the row is a Task row bound to the child;
// the child's own turn, streamed on a stream of its own, shows as the row's
// progress lines and nested shell output, and the row ends with the child.
void TestChatJourneys::subagentRowAndProgress()
{
    QFETCH(bool, childFails);
    ChatPage *page = m_journey.openChat(QStringLiteral("Parent"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("delegate the listing")).isEmpty());
    const int results = m_journey.execResults();
    // A child is a task of its own on the same service, so its calls raise the same count of
    // results as the parent's.
    QVERIFY(m_journey.feed(stream, {taskCall(1, QStringLiteral("k1"), "List the repository",
                                             "List the files of the repository and report.")}));
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream + 1, 20000);
    // No other stream is opened in this test, so the one after the parent's is the child's.
    const int child = stream + 1;
    const int row = Journey::rowOfCall(page, QStringLiteral("k1"));
    QVERIFY(row >= 0);
    auto *view = Journey::transcript(page);
    QCOMPARE(view->itemAt(row).name, QStringLiteral("Task"));
    // The row appears with the call, while the child's id reaches it a little later. Feeding the
    // child only after that lets its progress find the row.
    QTRY_VERIFY_WITH_TIMEOUT(!ChatToolView::childTaskOf(view->itemAt(row).payload).isEmpty(), 10000);
    QVERIFY(view->isRunningAt(row));
    // Reads the lines from the row's payload and not from the screen, which gives the plain words
    // without the markup of the label.
    const auto lines = [&] {
        QStringList out;
        for (const QJsonValue &entry : view->itemAt(row).payload.value("nested_progress").toArray())
            out << entry.toObject().value("line").toString();
        return out;
    };

    // The child reads a file and runs a command; both show under the row.
    QVERIFY(m_journey.feed(child, {text(QStringLiteral("Looking.")),
                                   exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                        QStringLiteral("c1")),
                                   exec(2, 2, shellArgs(QStringLiteral("echo child-was-here")), QStringLiteral("c2"))}));
    // Two results so far are the child's, for its read and its command. The third, waited for with
    // results + 3 below, is the Task's own.
    QVERIFY(m_journey.waitExecResults(results + 2));
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("Read \u00B7 README.md")), 10000);
    // The output of the child's command is read from the merged payload of the call. It hangs
    // under the Task row, not under a row of its own in this chat.
    QTRY_VERIFY2_WITH_TIMEOUT(view->mergedToolPayload(QStringLiteral("k1"), {})
                                  .value("nested_shell_output")
                                  .toString()
                                  .contains(QStringLiteral("child-was-here")),
                              m_journey.service->appendsOf(QStringLiteral("exec")).constLast().message.toHex().constData(),
                              10000);
    QVERIFY(view->isRunningAt(row));
    // One line per call of the child, done once it finished.
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("Working")) && [&] {
        int reads = 0;
        int shells = 0;
        bool allDone = true;
        for (const QJsonValue &entry : view->itemAt(row).payload.value("nested_progress").toArray()) {
            const QJsonObject e = entry.toObject();
            // A comparison adds 0 or 1, so the sums count the lines of each tool. Two lines for
            // one call, one at its start and one at its end, would give 2 and fail. Lines without
            // a tool, such as Working, are not asked whether they are done.
            reads += e.value("tool").toString() == QLatin1String("Read");
            shells += e.value("tool").toString() == QLatin1String("Shell");
            if (!e.value("tool").toString().isEmpty())
                allDone = allDone && e.value("done").toBool();
        }
        return reads == 1 && shells == 1 && allDone;
    }(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("subagent-running")));

    // The two endings differ here alone; what follows must hold for both, apart from the flag and
    // the closing line.
    if (childFails) {
        QVERIFY(m_journey.service->send(child, failedEnd("internal", "child broke")));
        m_journey.service->server.streamEnd(child);
    } else {
        QVERIFY(m_journey.feed(child, {text(QStringLiteral("One file: `README.md`, **nothing** else.")),
                                       turnEnded(5, 1)}));
        m_journey.service->finish(child);
    }
    // The parent hears how the child ended and ends its own turn.
    QVERIFY(m_journey.waitExecResults(results + 3, 30000));
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(row), 20000);
    QCOMPARE(view->itemAt(row).name, QStringLiteral("Task"));
    // The default is true, so a failing child must have written ok as false; a missing flag would
    // not do.
    QCOMPARE(view->itemAt(row).payload.value("ok").toBool(true), !childFails);
    QCOMPARE(lines().constLast(), childFails ? QStringLiteral("Subagent stopped") : QStringLiteral("Subagent finished"));
    // The page's list of children has to be empty, or it would still take a child to be at work
    // after the row has ended.
    QVERIFY(page->childTaskIds().isEmpty());
    QVERIFY(m_journey.endTurn(page, stream));
    // The row keeps its place through the child's run and the end of the turn.
    QCOMPARE(Journey::rowOfCall(page, QStringLiteral("k1")), row);
    if (!childFails) {
        // Once done no bare "Working" line stands among the child's steps.
        auto *nested = view->itemAt(row).content->findChild<QLabel *>(QStringLiteral("chatToolNested"));
        // isHidden is asked and not isVisible, so the label passes also when the row happens to be
        // scrolled out of view.
        QVERIFY(nested && !nested->isHidden());
        QVERIFY2(!nested->text().contains(QStringLiteral(">Working<")), qPrintable(nested->text()));
        QVERIFY2(nested->text().contains(QStringLiteral("README.md")), qPrintable(nested->text()));
        // The child's answer reads as an answer: its markdown rendered.
        auto *quote = view->itemAt(row).content->findChild<QLabel *>(QStringLiteral("chatSubagentQuote"));
        QVERIFY(quote);
        QTRY_VERIFY_WITH_TIMEOUT(!quote->isHidden(), 10000);
        QCOMPARE(quote->textFormat(), Qt::RichText);
        // Rich text alone would not prove it: the code tag must be there and the signs of the
        // markdown, backticks and double stars, must be gone.
        QVERIFY2(quote->text().contains(QStringLiteral("<code")) && !quote->text().contains(QLatin1Char('`'))
                     && !quote->text().contains(QStringLiteral("**")),
                 qPrintable(quote->text()));
        QVERIFY(m_journey.shot(QStringLiteral("subagent-finished")));
        QVERIFY(m_journey.shot(QStringLiteral("subagent-finished-dark"), ThemeManager::ResolvedTheme::Dark));
    }
}

// Two Task calls of one round start two children at once; each child's
// progress lands on the row of the call that started it.
// An answer of many cards, a quick tool call and the next text come in one
// read: the answer's end waits for its paints while the next part begins.
// Every row ends in order, each answer whole, nothing left streaming.
void TestChatJourneys::turnGoesOnWhileAnAnswerWaitsForItsPaints()
{
    using namespace ModelServiceTest;
    ChatPage *page = m_journey.openChat(QStringLiteral("Waits"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("many cards")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(page->historyRestored(), 10000);
    QString cards = QStringLiteral("Cards:\n\n");
    // Sixty fenced blocks of one line. So many cards are not drawn in one paint, which is what
    // makes the end of the answer wait.
    for (int i = 0; i < 60; ++i)
        cards += QStringLiteral("```\nw%1\n```\n").arg(i);
    const int results = m_journey.execResults();
    // The three parts go out in one feed, so the call and the following text arrive while the
    // cards are still being drawn.
    QVERIFY(m_journey.feed(stream, {text(cards), dynamicCall(1, QStringLiteral("t1"), QStringLiteral("TodoWrite"),
                                                             todos({{"One", "pending"}})),
                                    text(QStringLiteral("The next part."))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QVERIFY(m_journey.endTurn(page, stream));
    ChatTranscriptView *view = Journey::transcript(page);
    // The timer behind the painting of streamed text, found by its name. While it is active there
    // is still text to draw.
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    // Describes a row by its kind, whether it still streams, its number of code cards and its
    // text. The long text is replaced by two words when it is whole, so a failure shows its start
    // or a shortened answer at once.
    const auto rows = [&] {
        QStringList out;
        for (int i = 0; i < view->itemCount(); ++i) {
            const ChatTranscriptView::Item &item = view->itemAt(i);
            // These rows come and go with the running turn or are added by the page, so they are
            // left out of the order that is compared.
            if (item.kind == ChatTranscriptView::Status || item.kind == ChatTranscriptView::Summary
                || item.kind == ChatTranscriptView::System)
                continue;
            // A row without a content widget gives -1, which can be told from a built row that has
            // no cards, 0.
            const int cardsShown = item.content ? int(item.content->findChildren<QWidget *>(QStringLiteral("chatCodeCard")).size()) : -1;
            out << QStringLiteral("%1 %2 %3 %4").arg(int(item.kind)).arg(item.streaming ? QStringLiteral("open") : QStringLiteral("ended"))
                       .arg(cardsShown)
                       .arg(item.kind != ChatTranscriptView::Assistant ? QString()
                            : view->textAt(i).trimmed() == cards.trimmed() ? QStringLiteral("the cards")
                                                                       : view->textAt(i));
        }
        return out;
    };
    // The text after the tool's result is an answer of its own.
    const QStringList expected{QStringLiteral("0 ended 0 "), QStringLiteral("1 ended 60 the cards"),
                               QStringLiteral("2 ended 0 "), QStringLiteral("1 ended 0 The next part."),
                               QStringLiteral("1 ended 0 Done.")};
    // The result of the wait is ignored on purpose of the next line, which then prints both lists
    // when they differ. The order is the question, the sixty cards, the tool, the next part and
    // the last word that ends the turn.
    QTest::qWaitFor([&] { return rows() == expected; }, 20000);
    QCOMPARE(rows(), expected);
    // The rows can look finished while the timer still runs; nothing may go on painting after the
    // turn.
    QTRY_VERIFY_WITH_TIMEOUT(!paint->isActive(), 10000);
}

// A model that writes its thinking as text before an answer of many cards:
// the page ends the answer with the thinking taken out, another text than
// the one streamed. The answer shows that text, its cards made once: made
// again whole at its end, they held the GUI thread for seconds.
void TestChatJourneys::thinkingWrittenBeforeManyCardsEndsWithoutAHold()
{
    using namespace ModelServiceTest;
    ChatPage *page = m_journey.openChat(QStringLiteral("Thinks"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("many cards")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(page->historyRestored(), 10000);
    constexpr int kCards = 2500;
    QString cards = QStringLiteral("Cards:\n\n");
    for (int i = 0; i < kCards; ++i)
        cards += QStringLiteral("```\nr%1\n```\n").arg(i);
    ChatTranscriptView *view = Journey::transcript(page);
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    // The answer is known by its last card, r2499, so an index is given only once the whole text
    // has arrived. Until then, and when there is none, the result is -1.
    const auto answer = [&] {
        for (int i = 0; i < view->itemCount(); ++i) {
            if (view->itemAt(i).kind == ChatTranscriptView::Assistant
                && view->textAt(i).contains(QStringLiteral("r%1").arg(kCards - 1)))
                return i;
        }
        return -1;
    };
    // Measures how long the GUI thread was held. The timer asks for a tick every 5 ms, and while
    // the thread is busy none is delivered, so the next gap contains the whole hold: 1.4 seconds
    // without a tick make longest about 1400.
    qint64 longest = 0;
    QElapsedTimer gap;
    QTimer tick;
    tick.setInterval(5);
    connect(&tick, &QTimer::timeout, view, [&] { longest = qMax(longest, gap.restart()); });
    // The clock is started before the timer, as the first tick calls restart on it.
    gap.start();
    tick.start();
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral("<thinking>plan the cards</thinking>\n") + cards)}));
    QVERIFY(m_journey.endTurn(page, stream));
    // Three things have to come together: the text whole, the row no longer streaming and no paint
    // outstanding. Only then has the costly part passed and the measuring may stop.
    QTRY_VERIFY_WITH_TIMEOUT(answer() >= 0 && !view->itemAt(answer()).streaming && !paint->isActive(), 60000);
    tick.stop();
    const int at = answer();
    // The turn ends with a last word of the same answer.
    QCOMPARE(view->textAt(at), cards + QStringLiteral("Done."));
    // One card for each block, so none was lost and none was made twice and left in the layout.
    QCOMPARE(view->itemAt(at).content->findChildren<QWidget *>(QStringLiteral("chatCodeCard")).size(), kCards);
    // The limit is a second for a single hold, not for the whole of the drawing, which may take
    // longer in small pieces.
    QVERIFY2(longest < 1000, qPrintable(QStringLiteral("the GUI thread was held %1 ms").arg(longest)));
    // Its many cards would slow the journeys after it.
    view->clear();
}

// A long answer the page cuts in its middle, its thinking written as text
// at its start: the answer ends with the thinking taken out and the cut
// end joined. The cards shown as it streamed stay; made again from the
// first that differed, all of the long answer was made twice.
void TestChatJourneys::thinkingBeforeALongAnswerKeepsTheCardsItShowed()
{
    using namespace ModelServiceTest;
    ChatPage *page = m_journey.openChat(QStringLiteral("Thinks at length"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("long cards")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(page->historyRestored(), 10000);
    // With the filler a block takes 472 to 474 characters. The 200 blocks of the head come to
    // 94,690 and the 80 of the tail to 37,830, together 132,520.
    const QString filler(460, QLatin1Char('a'));
    QString head;
    for (int i = 0; i < 200; ++i)
        head += QStringLiteral("```\nh%1 %2\n```\n").arg(i).arg(filler);
    QString tail;
    for (int i = 0; i < 80; ++i)
        tail += QStringLiteral("```\nt%1 %2\n```\n").arg(i).arg(filler);
    // A precondition and not a result: the answer has to be longer than the two parts the page
    // shows, or there would be no cut to test. Should those limits grow, this line says that the
    // text must grow as well.
    QVERIFY(head.size() + tail.size() > ChatPage::kShownAnswerHead + ChatPage::kShownAnswerTail);
    ChatTranscriptView *view = Journey::transcript(page);
    const auto *paint = view->findChild<QTimer *>(QStringLiteral("chatStreamPaint"));
    QVERIFY(paint);
    // Found by the streamed text and its first block, since the text shown at the end has its
    // middle cut out. The line end before h0 ties it to the start of a line.
    const auto answer = [&] {
        for (int i = 0; i < view->itemCount(); ++i) {
            if (view->itemAt(i).kind == ChatTranscriptView::Assistant && view->itemAt(i).streamText.contains(QStringLiteral("\nh0 ")))
                return i;
        }
        return -1;
    };
    // Takes the cards straight from the layout of the row, in order, and without hidden ones, so
    // that a card put away but not yet deleted is not counted.
    const auto cards = [&](int at) {
        QList<QWidget *> shown;
        QLayout *box = view->itemAt(at).content ? view->itemAt(at).content->layout() : nullptr;
        for (int i = 0; box && i < box->count(); ++i) {
            QWidget *piece = box->itemAt(i)->widget();
            if (piece && !piece->isHidden() && piece->objectName() == QLatin1String("chatCodeCard"))
                shown.append(piece);
        }
        return shown;
    };
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral("<thinking>plan the cards</thinking>\n") + head + tail)}));
    // More than 190 of the 200 cards of the head must stand before the turn is ended; otherwise
    // there would be too little on screen to see whether it is kept.
    QTRY_VERIFY_WITH_TIMEOUT(answer() >= 0 && !paint->isActive() && cards(answer()).size() > 190, 30000);
    // Guarded pointers, as a card made anew leaves its old one deleted. A plain pointer would then
    // point to nothing, and the comparison below could mistake a new card at the same address for
    // the old one.
    QList<QPointer<QWidget>> streamed;
    for (QWidget *card : cards(answer()))
        streamed.append(card);
    QVERIFY(m_journey.endTurn(page, stream));
    QTRY_VERIFY_WITH_TIMEOUT(answer() >= 0 && !view->itemAt(answer()).streaming && !paint->isActive(), 30000);
    const int at = answer();
    const QString shown = view->textAt(at);
    // The text has to begin with the first block, which shows that the thinking written before it
    // was taken out.
    QVERIFY(shown.startsWith(QStringLiteral("```\nh0 ")));
    QVERIFY(shown.contains(QStringLiteral(" characters cut]\n")));
    QVERIFY(shown.endsWith(QStringLiteral("Done.")));
    int codes = 0;
    // The number of cards wanted is counted from the shown text itself, so the cut may fall
    // anywhere without a fixed number here.
    for (const ChatTranscriptView::MdSeg &segment : ChatTranscriptView::splitMarkdown(shown))
        codes += segment.isCode;
    const QList<QWidget *> ended = cards(at);
    QCOMPARE(ended.size(), codes);
    int kept = 0;
    for (const QPointer<QWidget> &card : std::as_const(streamed))
        kept += card && ended.contains(card.data());
    // One card may have been replaced, as the text changes where the cut falls. If the cards had
    // been made again from the start, hardly one would be left.
    QVERIFY2(kept >= streamed.size() - 1, qPrintable(QStringLiteral("%1 of %2 kept").arg(kept).arg(streamed.size())));
    view->clear();
}

// The two children may open their streams in either order, so the test finds out which is which
// before it feeds them.
void TestChatJourneys::twoSubagentsEachOnItsRow()
{
    writeFile(m_journey.ws("other.md"), "other\n");
    ChatPage *page = m_journey.openChat(QStringLiteral("Two children"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("split the work")).isEmpty());
    QVERIFY(m_journey.feed(stream, {taskCall(1, QStringLiteral("ka"), "Read the readme", "Read README.md and say what it holds."),
                                    taskCall(2, QStringLiteral("kb"), "Read the other file", "Read other.md and say what it holds.")}));
    // Both children run together, each on a stream of its own.
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream + 2, 20000);
    // Goes through the streams opened after the parent's and looks in the run messages of each
    // one's session for the words of the prompt. Gives the stream's number, or -1 while the
    // request has not arrived.
    const auto streamAsking = [&](const QByteArray &words) {
        for (int n = stream + 1; n <= m_journey.streams(); ++n) {
            const QString session = m_journey.service->sessionOf(n);
            for (const Append &a : m_journey.service->appendsOf(QStringLiteral("run"))) {
                if (a.sessionId == session && a.message.contains(words))
                    return n;
            }
        }
        return -1;
    };
    int readme = -1;
    int other = -1;
    // Both numbers are set inside the condition and so are looked up on each try. Stream numbers
    // start at 1, which makes above 0 the sign of a hit.
    QTRY_VERIFY_WITH_TIMEOUT((readme = streamAsking("Read README.md")) > 0 && (other = streamAsking("Read other.md")) > 0,
                             10000);
    const int results = m_journey.execResults();
    // The second child is fed first, so progress that is simply put on the first row would be
    // found on the wrong one.
    QVERIFY(m_journey.feed(other, {exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("other.md")), QStringLiteral("b1"))}));
    QVERIFY(m_journey.feed(readme, {exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")), QStringLiteral("a1"))}));
    QVERIFY(m_journey.waitExecResults(results + 2));
    auto *view = Journey::transcript(page);
    const auto lines = [&](const QString &call) {
        QStringList out;
        for (const QJsonValue &entry :
             view->itemAt(Journey::rowOfCall(page, call)).payload.value("nested_progress").toArray())
            out << entry.toObject().value("line").toString();
        return out.join(QLatin1Char('|'));
    };
    QTRY_VERIFY_WITH_TIMEOUT(lines(QStringLiteral("ka")).contains(QStringLiteral("README.md")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(lines(QStringLiteral("kb")).contains(QStringLiteral("other.md")), 10000);
    // Each row must have its own file and lack the other's; the first alone would also hold if
    // both rows got every line.
    QVERIFY(!lines(QStringLiteral("ka")).contains(QStringLiteral("other.md")));
    QVERIFY(!lines(QStringLiteral("kb")).contains(QStringLiteral("README.md")));
    QVERIFY(m_journey.shot(QStringLiteral("two-subagents")));

    // The first to end finishes only its own row.
    QVERIFY(m_journey.feed(other, {text(QStringLiteral("It says other.")), turnEnded(5, 1)}));
    m_journey.service->finish(other);
    // The row is looked up by its call each time, so the check does not depend on where the rows
    // stand.
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(Journey::rowOfCall(page, QStringLiteral("kb"))), 20000);
    QVERIFY(view->isRunningAt(Journey::rowOfCall(page, QStringLiteral("ka"))));
    QVERIFY(m_journey.feed(readme, {text(QStringLiteral("It says hello.")), turnEnded(5, 1)}));
    m_journey.service->finish(readme);
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(Journey::rowOfCall(page, QStringLiteral("ka"))), 20000);
    // Four results in all: a read from each child and then the result of each Task.
    QVERIFY(m_journey.waitExecResults(results + 4, 30000));
    QVERIFY(m_journey.endTurn(page, stream));
}

// Plan mode: the model writes its plan with CreatePlan, the engine asks the
// user to confirm it, and Build on the plan strip answers that ask (no new
// turn starts); the turn goes on in agent mode.
// Stop pressed while a child works: its row says stopped, not failed, and
// keeps the lines of what the child had done.
void TestChatJourneys::subagentStoppedByTheUser()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Stopped child"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("delegate and stop")).isEmpty());
    // Only the child's read will be answered. The Task is stopped in the middle, so no result of
    // its own is waited for.
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {taskCall(1, QStringLiteral("ks"), "Read the readme", "Read README.md and report.")}));
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream + 1, 20000);
    const int child = stream + 1;
    auto *view = Journey::transcript(page);
    const int row = Journey::rowOfCall(page, QStringLiteral("ks"));
    QVERIFY(row >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ChatToolView::childTaskOf(view->itemAt(row).payload).isEmpty(), 10000);
    QVERIFY(m_journey.feed(child, {exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                        QStringLiteral("sc1"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    const auto lines = [&] {
        QStringList out;
        for (const QJsonValue &entry : view->itemAt(row).payload.value("nested_progress").toArray())
            out << entry.toObject().value("line").toString();
        return out;
    };
    // The line must be there before Stop is pressed; the test then asks whether it is still there
    // afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(lines().contains(QStringLiteral("Read \u00B7 README.md")), 10000);

    auto *stop = page->findChild<QPushButton *>(QStringLiteral("chatStopButton"));
    QVERIFY(stop);
    QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && stop->isEnabled(), 10000);
    QTest::mouseClick(stop, Qt::LeftButton);
    // The page and the row come to rest separately, and both are waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(row), 20000);
    const QWidget *content = view->itemAt(row).content;
    QVERIFY(content);
    auto *status = content->findChild<QLabel *>(QStringLiteral("chatSubagentStatus"));
    QVERIFY(status);
    // Stopped by the user is another thing than failed, and the row has to say which one it was.
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Stopped"), 10000);
    QVERIFY(lines().contains(QStringLiteral("Read \u00B7 README.md")));
    auto *nested = content->findChild<QLabel *>(QStringLiteral("chatToolNested"));
    QVERIFY(nested);
    QVERIFY(!nested->isHidden());
    QVERIFY2(nested->text().contains(QStringLiteral("README.md")), qPrintable(nested->text()));
    auto *preview = content->findChild<QTextBrowser *>(QStringLiteral("chatToolPreview"));
    // The preview is where an error or an answer would be shown. A child that was stopped has
    // neither, so it must be missing or hidden.
    QVERIFY(!preview || preview->isHidden());
    auto *dot = content->findChild<QWidget *>(QStringLiteral("chatSubagentDot"));
    QVERIFY(dot);
    // The dot takes its colour from this property; muted is the look of a child that neither
    // succeeded nor failed.
    QVERIFY(dot->property("muted").toBool());
    QVERIFY(m_journey.shot(QStringLiteral("subagent-stopped")));
}

void TestChatJourneys::planBuiltFromTheStrip()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Plan"));
    QVERIFY(page);
    auto *mode = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
    // Chosen by the entry's data and not its words, which depend on the window's language.
    mode->setCurrentIndex(mode->findData(QStringLiteral("plan")));
    // The store is what the engine reads, so the mode has to have arrived there before the prompt
    // is sent.
    QTRY_COMPARE_WITH_TIMEOUT(AgentModeStore::instance()->mode(page->conversationId()), QStringLiteral("plan"), 10000);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("plan the parser")).isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {dynamicCall(1, QStringLiteral("p1"), QStringLiteral("CreatePlan"),
                                                {{"plan", "# Parser plan\n\n- Read the grammar\n- Write the parser\n"},
                                                 {"name", "parser"}})}));
    // The plan file is written after the user allows it; the card names the
    // tool that writes, not the dynamic call that reached it.
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    QVERIFY2(Journey::cardText(page).contains(QStringLiteral("Tool: CreatePlan")), qPrintable(Journey::cardText(page)));
    // The first of two cards, for writing the plan's file. The second one, about building the
    // plan, follows when this has been allowed.
    QVERIFY(Journey::approve(page));
    auto *strip = page->findChild<QWidget *>(QStringLiteral("chatPlanStrip"));
    QTRY_VERIFY_WITH_TIMEOUT(strip->isVisible(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 10000);
    QVERIFY(Journey::cardText(page).contains(QStringLiteral("Build this plan?")));
    // The path stands in the store once the file has been written, which shows that the strip has
    // a plan to build.
    const QString plan = AgentModeStore::instance()->latestPlanPath(page->conversationId());
    QVERIFY(!plan.isEmpty());
    QVERIFY(m_journey.shot(QStringLiteral("plan-confirm")));
    // Noted before the click, to show afterwards that Build answered the waiting call and did not
    // open another turn.
    const int streams = m_journey.streams();
    QTest::mouseClick(strip->findChild<QPushButton *>(QStringLiteral("primaryButton")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(page->activeAskId().isEmpty(), 10000);
    QVERIFY(strip->isHidden());
    // The mode changes both in the page and in the store; if one of them lagged behind, the next
    // call would still be held to plan mode.
    QTRY_COMPARE_WITH_TIMEOUT(page->currentModeId(), QStringLiteral("agent"), 10000);
    QCOMPARE(AgentModeStore::instance()->mode(page->conversationId()), QStringLiteral("agent"));
    // The engine answers the service and the same turn goes on.
    QVERIFY(m_journey.waitExecResults(results + 1));
    QCOMPARE(m_journey.streams(), streams);
    // Build could also have been put into the queue as a prompt. An empty queue and the unchanged
    // number of streams rule that out.
    QVERIFY(page->queuedPrompts().isEmpty());
    QVERIFY(m_journey.endTurn(page, stream));
}

// A follow-up typed while a turn runs waits in the queue, goes out as the
// next turn once the first ends, and each prompt shows once.
void TestChatJourneys::followUpQueuedDuringATurn()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Queue"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    const QString first = m_journey.send(page, QStringLiteral("first job"));
    QVERIFY(!first.isEmpty());
    // Queued while the stream of the first prompt is still open and unanswered, so the page is
    // certain to be busy.
    Journey::queue(page, QStringLiteral("second job"));
    QCOMPARE(page->queuedPrompts(), QStringList{QStringLiteral("second job")});
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatQueueStrip"))->isVisible(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("queued-follow-up")));
    // The number is unchanged: the queued prompt has not been sent to the service.
    QCOMPARE(m_journey.streams(), stream);

    // Ended by hand and not with endTurn, as the queued prompt starts at once and the page does
    // not come to rest in between.
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral("First done.")), turnEnded(10, 2)}));
    m_journey.service->finish(stream);
    QTRY_COMPARE_WITH_TIMEOUT(m_journey.streams(), stream + 1, 20000);
    // Busy alone could still mean the first turn; the other task id shows that the second has
    // taken its place.
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->activeTaskId() != first, 10000);
    QVERIFY(page->queuedPrompts().isEmpty());
    QCOMPARE(app()->taskManager()->getTask(page->activeTaskId()).task.input.value("prompt").toString(),
             QStringLiteral("second job"));
    QVERIFY(m_journey.endTurn(page, stream + 1, QStringLiteral("Second done.")));
    // Each prompt stands there once and in order, so the queued one was not shown a second time
    // when it was sent.
    QCOMPARE(Journey::textsOf(page, ChatTranscriptView::User),
             (QStringList{QStringLiteral("first job"), QStringLiteral("second job")}));
}

// Two follow-ups typed while a turn runs wait their turn in the order typed:
// the second neither stops the running turn nor goes before the first.
void TestChatJourneys::followUpsRunInTheOrderTyped()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Queue order"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    const QString first = m_journey.send(page, QStringLiteral("first job"));
    QVERIFY(!first.isEmpty());
    Journey::queue(page, QStringLiteral("second job"));
    Journey::queue(page, QStringLiteral("third job"));
    QCOMPARE(page->queuedPrompts(), (QStringList{QStringLiteral("second job"), QStringLiteral("third job")}));
    // The running turn goes on: no other stream, the same task, not stopping.
    QCOMPARE(m_journey.streams(), stream);
    QVERIFY(page->isBusy());
    // The same id means the running turn was neither stopped nor replaced by one of the two
    // follow-ups.
    QCOMPARE(page->activeTaskId(), first);
    QVERIFY(app()->agentSessions()->isRunning(page->conversationId()));

    // Reads the prompt from the task that is running, not from the screen, so it shows what was
    // really sent.
    const auto promptOf = [&] {
        return app()->taskManager()->getTask(page->activeTaskId()).task.input.value("prompt").toString();
    };
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral(" First done.")), turnEnded(10, 2)}));
    m_journey.service->finish(stream);
    QTRY_COMPARE_WITH_TIMEOUT(m_journey.streams(), stream + 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->activeTaskId() != first, 10000);
    QCOMPARE(promptOf(), QStringLiteral("second job"));
    // With the second job under way, the third must still be waiting and be the only one left.
    QCOMPARE(page->queuedPrompts(), QStringList{QStringLiteral("third job")});
    // Kept to recognise the change to the third turn, as the first id was for the change to the
    // second.
    const QString second = page->activeTaskId();
    // The queue's last prompt starts as this turn ends, so the page stays busy.
    QVERIFY(m_journey.feed(stream + 1, {text(QStringLiteral("Second done.")), turnEnded(10, 2)}));
    m_journey.service->finish(stream + 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_journey.streams(), stream + 2, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->activeTaskId() != second, 10000);
    QCOMPARE(promptOf(), QStringLiteral("third job"));
    // The last turn has nothing behind it in the queue, so endTurn can wait for the page to come
    // to rest again.
    QVERIFY(m_journey.endTurn(page, stream + 2, QStringLiteral("Third done.")));
    QCOMPARE(Journey::textsOf(page, ChatTranscriptView::User),
             (QStringList{QStringLiteral("first job"), QStringLiteral("second job"), QStringLiteral("third job")}));
}

// A prompt typed in Agent mode and not sent is the conversation's draft: it is
// kept when the tab closes at once after the last key, and written to the
// store's file, from which a new start reads it back.
void TestChatJourneys::agentModeDraftOutlivesItsTab()
{
    ChatPage *page = m_journey.openChat(QStringLiteral("Draft"));
    QVERIFY(page);
    // The test depends on Agent mode, so it is checked and not taken for granted.
    QCOMPARE(page->currentModeId(), QStringLiteral("agent"));
    const QString id = page->conversationId();
    Journey::type(page, QStringLiteral("an idea not sent yet"));
    EditorArea *editor = m_journey.editor;
    // Closed with no wait after the last key. A draft that is written only after a short delay
    // would be lost at this point.
    QVERIFY(editor->closeTabAt(editor->locatePage(QStringLiteral("agent:") + id)));
    QTRY_VERIFY_WITH_TIMEOUT(!page->isVisible(), 10000);
    AgentSessionService *sessions = app()->agentSessions();
    // The store in memory has it at once. The file follows later, which is why the next check
    // polls.
    QCOMPARE(sessions->store().composerDraft(id), QStringLiteral("an idea not sent yet"));
    // Written as the program writes its store, then read as a start reads it.
    const QString file = sessions->store().filePath();
    const auto stored = [&] {
        // A second store reads the same file and knows nothing of the running program, as after a
        // new start. A file that is missing or half written gives an empty text, and the wait
        // tries again.
        ConversationStore restarted;
        return restarted.loadFromFile(file) ? restarted.composerDraft(id) : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(stored(), QStringLiteral("an idea not sent yet"), 20000);
    // And the page shows it again when the conversation opens.
    QVERIFY(!editor->openAgent(id).isEmpty());
    // The page is asked for again by the conversation's id, since the tab was closed and the page
    // may be another one.
    ChatPage *again = editor->agentPage(id);
    QVERIFY(again);
    QTRY_COMPARE_WITH_TIMEOUT(again->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"))->toPlainText(),
                              QStringLiteral("an idea not sent yet"), 10000);
}

// A switch of language with a chat open: every row already on screen takes
// the new language and direction (the thinking time, the verbs, the turn's
// summary, the code card, the user's bubble), and back again; inline code in
// a Persian answer reads left to right inside its box.
void TestChatJourneys::persianAndBackRedrawsEveryRow()
{
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    const auto restore = qScopeGuard([] {
        Journey::usePersian(false);
        app()->permissionEngine()->revoke(QStringLiteral("fs.write"));
    });
    Journey::usePersian(true);
    ChatPage *page = m_journey.openChat(QStringLiteral("Languages"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QString::fromUtf8("پرونده را بخوان")).isEmpty());
    const int results = m_journey.execResults();
    // One turn gives the rows needed: a thought, a tool's verb, a change for the review strip, and
    // afterwards an answer with inline code and a code card.
    QVERIFY(m_journey.feed(stream, {thinking(QStringLiteral("The readme first.")),
                                    exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                         QStringLiteral("r1")),
                                    exec(2, 3, writeArgs(QStringLiteral("notes.txt"), QStringLiteral("one\n")),
                                         QStringLiteral("w1"))}));
    QVERIFY(m_journey.waitExecResults(results + 2));
    const QString answer = QString::fromUtf8("پوشهٔ `tests/` را ببینید.\n\n```\nls tests/\n```\n");
    QVERIFY(m_journey.endTurn(page, stream, answer));
    auto *view = Journey::transcript(page);

    // What each row shows, in the language asked for; empty when all holds.
    const auto wrongRows = [&](bool persian) {
        // Collects what is wrong as text. Compared with an empty string, a failure then names the
        // rows that did not follow, and the wait can ask again until the list is empty.
        QStringList wrong;
        const auto expect = [&](bool holds, const QString &what) {
            if (!holds)
                wrong << what;
        };
        // The counters exist for the last check: rows that were never met would otherwise pass
        // unseen.
        int thinking = 0;
        int summaries = 0;
        int bubbles = 0;
        int cards = 0;
        for (int i = 0; i < view->itemCount(); ++i) {
            const ChatTranscriptView::Item &item = view->itemAt(i);
            if (!item.content)
                continue;
            if (item.kind != ChatTranscriptView::Summary && item.kind != ChatTranscriptView::System)
                expect(item.content->isRightToLeft() == persian, QStringLiteral("row %1 direction").arg(i));
            switch (item.kind) {
            case ChatTranscriptView::Thinking:
                if (auto *title = item.content->findChild<QLabel *>(QStringLiteral("chatThinkTitle"))) {
                    ++thinking;
                    // An equality and not a plain test, so that in English a Persian letter left
                    // behind is found as well.
                    expect(persianText(title->text()) == persian, QStringLiteral("thinking: ") + title->text());
                }
                break;
            case ChatTranscriptView::Summary:
                if (auto *label = qobject_cast<QLabel *>(item.content)) {
                    ++summaries;
                    expect(persianText(label->text()) == persian, QStringLiteral("summary: ") + label->text());
                }
                break;
            case ChatTranscriptView::Tool:
                expect(persianText(verbOf(page, i)) == persian, QStringLiteral("verb: ") + verbOf(page, i));
                break;
            case ChatTranscriptView::User:
                if (auto *bubble = item.content->findChild<QWidget *>(QStringLiteral("chatUserBubble"))) {
                    ++bubbles;
                    // The bubble stands at the end of the line: right in
                    // English, left in Persian, never mid-column.
                    const QRect at(bubble->mapTo(item.holder, QPoint(0, 0)), bubble->size());
                    // With a holder 800 wide, a Persian bubble must begin left of 200 and an
                    // English one end right of 600. A bubble in the middle fails in both
                    // languages.
                    const int width = item.holder->width();
                    expect(persian ? at.left() < width / 4 : at.right() > width * 3 / 4,
                           QStringLiteral("bubble at %1..%2 of %3").arg(at.left()).arg(at.right()).arg(width));
                }
                break;
            case ChatTranscriptView::Assistant:
                if (auto *copy = item.content->findChild<QPushButton *>(QStringLiteral("chatCodeCopy"))) {
                    ++cards;
                    // The translation is asked for at the time of the check, so the expected word
                    // changes along with the window.
                    expect(copy->text() == QCoreApplication::translate("ChatTranscriptView", "Copy"),
                           QStringLiteral("code card: ") + copy->text());
                    auto *title = item.content->findChild<QLabel *>(QStringLiteral("chatCodeTitle"));
                    expect(title && persianText(title->text()) == persian,
                           QStringLiteral("code card title: ") + (title ? title->text() : QString()));
                }
                break;
            default:
                break;
            }
        }
        // The review strip's file name reads in the window's direction: a
        // Latin name carries a right-to-left mark in Persian alone.
        auto *review = page->findChild<QLabel *>(QStringLiteral("chatReviewTitle"));
        // In Persian the text begins with U+200F, which sets the direction of a title that would
        // start with Latin letters. In English the mark must be missing.
        expect(review && review->isVisible() && review->text().startsWith(QChar(0x200F)) == persian,
               QStringLiteral("review strip: ") + (review ? review->text() : QString()));
        // Exactly one thought, one bubble and one card, and at least one summary. A row drawn
        // twice after a switch would be noticed here.
        expect(thinking == 1 && summaries >= 1 && bubbles == 1 && cards == 1,
               QStringLiteral("rows seen: %1 thinking, %2 summaries, %3 bubbles, %4 cards")
                   .arg(thinking)
                   .arg(summaries)
                   .arg(bubbles)
                   .arg(cards));
        return wrong.join(QStringLiteral(" | "));
    };
    const auto answerBrowser = [&]() -> QTextBrowser * {
        // Searched from the end, as the answer is the last of its kind in the chat.
        for (int i = view->itemCount() - 1; i >= 0; --i) {
            const ChatTranscriptView::Item &item = view->itemAt(i);
            if (item.kind == ChatTranscriptView::Assistant && item.content)
                return item.content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
        }
        return nullptr;
    };

    QTRY_COMPARE_WITH_TIMEOUT(wrongRows(true), QString(), 10000);
    QTextBrowser *prose = answerBrowser();
    QVERIFY(prose);
    // U+2066 and U+2069 hold the path together as an isolate read from left to right. They are in
    // the document, so the copying below has something to leave out.
    QVERIFY(prose->document()->toPlainText().contains(QChar(0x2066) + QStringLiteral("tests/") + QChar(0x2069)));
    QVERIFY(m_journey.shot(QStringLiteral("languages-fa")));
    QVERIFY(readsLeftToRight(prose, QStringLiteral("tests/")));
    // Copied out, the path is the path: the marks stay behind.
    prose->selectAll();
    // Copying goes through the browser itself, as with the user's keys, because the marks are
    // taken out on this way and not in the document.
    prose->copy();
    const QString copied = QGuiApplication::clipboard()->text();
    QVERIFY2(copied.contains(QStringLiteral(" tests/ ")) && !copied.contains(QChar(0x2066))
                 && !copied.contains(QChar(0x2069)),
             qPrintable(copied));

    Journey::usePersian(false);
    // The rows on screen are the same ones. What is tested is that they follow, not that new ones
    // are made in the right language.
    QTRY_COMPARE_WITH_TIMEOUT(wrongRows(false), QString(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("languages-en")));

    Journey::usePersian(true);
    QTRY_COMPARE_WITH_TIMEOUT(wrongRows(true), QString(), 10000);
    // The browser is looked up again, since a switch may have replaced it and the pointer from
    // before would be stale.
    QTRY_VERIFY_WITH_TIMEOUT(answerBrowser() && readsLeftToRight(answerBrowser(), QStringLiteral("tests/")), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("languages-fa-again")));
}

// The lines a turn leaves (the status line while it runs, a stopped
// sub-agent and its progress lines, the stopped turn's line, the error row
// with its Retry) follow a switch of language and back: their words and
// their direction.
void TestChatJourneys::persianAndBackRedrawsTheTurnsLines()
{
    const auto restore = qScopeGuard([] { Journey::usePersian(false); });
    Journey::usePersian(true);
    ChatPage *page = m_journey.openChat(QStringLiteral("Lines"));
    QVERIFY(page);
    auto *view = Journey::transcript(page);
    // Takes the text from the transcript's context in the language of the moment; called again
    // after a switch it gives the other wording.
    const auto said = [](const char *text) { return QCoreApplication::translate("ChatTranscriptView", text); };

    // A sub-agent at work, stopped with its turn.
    int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QString::fromUtf8("به زیرعامل بسپار")).isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {taskCall(1, QStringLiteral("kl"), "Read the readme", "Read README.md and report.")}));
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream + 1, 20000);
    const int child = stream + 1;
    const int taskRow = Journey::rowOfCall(page, QStringLiteral("kl"));
    QVERIFY(taskRow >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ChatToolView::childTaskOf(view->itemAt(taskRow).payload).isEmpty(), 10000);
    QVERIFY(m_journey.feed(child, {exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                        QStringLiteral("kl1"))}));
    // The child has had one call answered, so the row has a progress line before the turn is
    // stopped.
    QVERIFY(m_journey.waitExecResults(results + 1));
    auto *stop = page->findChild<QPushButton *>(QStringLiteral("chatStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && stop->isEnabled(), 10000);
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(taskRow), 20000);
    // Looks up the label each time, because the row's content may be rebuilt on a switch of
    // language.
    const auto nestedText = [&] {
        const QWidget *content = view->itemAt(taskRow).content;
        auto *nested = content ? content->findChild<QLabel *>(QStringLiteral("chatToolNested")) : nullptr;
        return nested ? nested->text() : QString();
    };
    // The child's last line, that it stopped, is in.
    const auto lastLine = [&] {
        const QJsonArray lines = view->itemAt(taskRow).payload.value("nested_progress").toArray();
        return lines.isEmpty() ? QJsonObject() : lines.last().toObject();
    };
    // The last line must be done and must not be the one of the read, so it is the closing line
    // about the stop. Going on earlier would let it arrive in the middle of the next turn.
    QTRY_VERIFY_WITH_TIMEOUT(lastLine().value("done").toBool() && !lastLine().value("line").toString().contains("README"),
                             10000);

    // The next turn runs: its status line shows, in Persian, right to left.
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QString::fromUtf8("دوباره")).isEmpty());
    const auto statusLabel = [&]() -> QLabel * {
        // The index is below 0 when no status line is there; the label is then null and the check
        // simply false.
        const int at = view->statusIndex();
        const QWidget *content = at >= 0 ? view->itemAt(at).content : nullptr;
        return content ? content->findChild<QLabel *>(QStringLiteral("chatAgentStatusLabel")) : nullptr;
    };
    const auto statusReads = [&](bool persian) {
        QLabel *label = statusLabel();
        // Four things have to agree: there is a text, its letters, its direction and what the view
        // itself gives as its status. The label alone could be right by chance while the kept text
        // is still the old one.
        return label && !label->text().isEmpty() && persianText(label->text()) == persian
               && label->isRightToLeft() == persian && persianText(view->agentStatusText()) == persian;
    };
    QTRY_VERIFY_WITH_TIMEOUT(statusReads(true), 10000);
    Journey::usePersian(false);
    // The status line is switched while the turn runs, for it vanishes at the end and could not be
    // tested later.
    QTRY_VERIFY2_WITH_TIMEOUT(statusReads(false), qPrintable(statusLabel() ? statusLabel()->text() : QString()), 10000);
    Journey::usePersian(true);
    QTRY_VERIFY_WITH_TIMEOUT(statusReads(true), 10000);

    // The service fails it (and the one automatic retry): one error row.
    QVERIFY(m_journey.service->send(stream, failedEnd("internal", "upstream broke")));
    m_journey.service->server.streamEnd(stream);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy() || m_journey.streams() > stream, 20000);
    // The page may try again once by itself. That try is failed in the same way, so that one error
    // row is left.
    if (m_journey.streams() > stream) {
        QVERIFY(m_journey.service->send(stream + 1, failedEnd("internal", "upstream broke")));
        m_journey.service->server.streamEnd(stream + 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);

    // What each line shows, in the language asked for; empty when all holds.
    const auto wrongLines = [&](bool persian) {
        QStringList wrong;
        const auto expect = [&](bool holds, const QString &what) {
            if (!holds)
                wrong << what;
        };
        // Its words, its direction and, for a label as wide as its row, the
        // side its text is drawn on.
        const auto reads = [&](const QLabel *label, const QString &what, bool wide = true) {
            // An alignment to the left means the leading side and is mirrored in a widget that
            // reads from right to left. visualAlignment gives the side that is really drawn on,
            // which the stored value does not tell.
            const bool right = label
                               && QStyle::visualAlignment(label->layoutDirection(), label->alignment())
                                      .testFlag(Qt::AlignRight);
            // The side counts only for labels as wide as their row. A narrow one, such as the
            // sub-agent's status, stands beside other things, and its side says nothing.
            expect(label && persianText(label->text()) == persian && label->isRightToLeft() == persian
                       && (!wide || right == persian),
                   what + QStringLiteral(": ") + (label ? label->text() : QStringLiteral("none")));
        };
        int errors = 0;
        int stopped = 0;
        int tasks = 0;
        for (int i = 0; i < view->itemCount(); ++i) {
            const ChatTranscriptView::Item &item = view->itemAt(i);
            if (!item.content)
                continue;
            switch (item.kind) {
            case ChatTranscriptView::Error: {
                ++errors;
                auto *label = item.content->findChild<QLabel *>(QStringLiteral("chatTurnErrorLabel"));
                // The words around the cause must be in the window's language, while the cause
                // itself, checked next, stays in the service's English.
                reads(label, QStringLiteral("error"));
                // The service's own words stay as they came.
                expect(label && label->text().contains(QStringLiteral("upstream broke")), QStringLiteral("error's cause"));
                auto *retry = item.content->findChild<QPushButton *>(QStringLiteral("chatTurnRetry"));
                expect(retry && retry->text() == said("Retry"),
                       QStringLiteral("retry: ") + (retry ? retry->text() : QStringLiteral("none")));
                break;
            }
            case ChatTranscriptView::System: {
                auto *label = qobject_cast<QLabel *>(item.content);
                // Recognised by the whole translated sentence, so a line left in the other
                // language is not counted and the number at the end is wrong.
                if (label && label->text() == QCoreApplication::translate("ChatPage", "Agent stopped — press Continue "
                                                                                      "to resume with a follow-up."))
                    ++stopped;
                reads(label, QStringLiteral("line %1").arg(i));
                break;
            }
            case ChatTranscriptView::Tool:
                if (i == taskRow) {
                    ++tasks;
                    reads(item.content->findChild<QLabel *>(QStringLiteral("chatSubagentStatus")),
                          QStringLiteral("sub-agent status"), false);
                    // The closing line of the child is among the progress lines, so these have to
                    // be translated as well and not only the verb.
                    expect(nestedText().contains(said("Subagent stopped")), QStringLiteral("progress lines"));
                }
                break;
            default:
                break;
            }
        }
        // One of each has to be met. Without this, rows that have disappeared would leave nothing
        // to complain about.
        expect(errors == 1 && stopped == 1 && tasks == 1, QStringLiteral("rows seen: %1 errors, %2 stopped lines, %3 "
                                                                          "sub-agents")
                                                              .arg(errors)
                                                              .arg(stopped)
                                                              .arg(tasks));
        return wrong.join(QStringLiteral(" | "));
    };
    QTRY_COMPARE_WITH_TIMEOUT(wrongLines(true), QString(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("lines-fa")));
    Journey::usePersian(false);
    QTRY_COMPARE_WITH_TIMEOUT(wrongLines(false), QString(), 10000);
    // The English wording is compared once in full; until here only the script and the cause were
    // looked at.
    QCOMPARE(view->turnErrorText(), QStringLiteral("Something went wrong: upstream broke"));
    QVERIFY(m_journey.shot(QStringLiteral("lines-en")));
    Journey::usePersian(true);
    QTRY_COMPARE_WITH_TIMEOUT(wrongLines(true), QString(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("lines-fa-again")));
}

// A Persian conversation closed and opened again from the store: each row
// it draws again from what it stored says it in the window's language and
// direction, English after a switch and Persian once more. Rows stored as
// text alone, by an older program, and rows carrying a code this program
// does not know show the text they were stored with.
void TestChatJourneys::replayedRowsFollowTheLanguage()
{
    const auto restore = qScopeGuard([] { Journey::usePersian(false); });
    Journey::usePersian(true);
    ChatPage *page = m_journey.openChat(QStringLiteral("Reopened"));
    QVERIFY(page);
    const QString id = page->conversationId();

    // A turn that reads a file: its summary.
    int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QString::fromUtf8("پرونده را بخوان")).isEmpty());
    // Three turns follow, each leaving one kind of line in the store: a summary, a stop and a
    // failure.
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                         QStringLiteral("h1"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QVERIFY(m_journey.endTurn(page, stream, QString::fromUtf8("خواندم.")));

    // A turn the user stops.
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QString::fromUtf8("ادامه بده")).isEmpty());
    // Some text is fed first, so that the turn is stopped in the middle of an answer and not
    // before it has begun.
    QVERIFY(m_journey.feed(stream, {text(QString::fromUtf8("در حال کار"))}));
    auto *stop = page->findChild<QPushButton *>(QStringLiteral("chatStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && stop->isEnabled(), 10000);
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);

    // A turn the service fails (and the one automatic retry).
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QString::fromUtf8("دوباره")).isEmpty());
    QVERIFY(m_journey.service->send(stream, failedEnd("internal", "upstream broke")));
    m_journey.service->server.streamEnd(stream);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy() || m_journey.streams() > stream, 20000);
    if (m_journey.streams() > stream) {
        QVERIFY(m_journey.service->send(stream + 1, failedEnd("internal", "upstream broke")));
        m_journey.service->server.streamEnd(stream + 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);

    // A summary an older program stored as text alone, and a row of a newer
    // program whose code this one does not know.
    const QString older = QStringLiteral("Ran 2 commands");
    const QString newer = QStringLiteral("Compacted the chat");
    // Holds the words alone, without a code in extra, so there is nothing to translate it from.
    ChatHistoryMessage olderRow;
    olderRow.role = QStringLiteral("system");
    olderRow.content = older;
    app()->agentSessions()->appendMessage(id, olderRow);
    // Has a code and its values, but one the page has no words for; it must fall back on the
    // stored content instead of showing the code or nothing.
    ChatHistoryMessage newerRow;
    newerRow.role = QStringLiteral("system");
    newerRow.content = newer;
    newerRow.extra = QJsonObject{{"say", "compacted"}, {"say_args", QJsonObject{{"turns", 3}}}};
    app()->agentSessions()->appendMessage(id, newerRow);

    // Closed and opened again: drawn from the store.
    QPointer<ChatPage> closed(page);
    // Both rows were put into the store and not into the open page, so they first show when the
    // chat is drawn anew.
    m_journey.editor->closeAgentTab(id);
    QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), 10000);
    QVERIFY(!m_journey.editor->openAgent(id).isEmpty());
    page = m_journey.editor->agentPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->isVisible() && page->historyRestored(), 10000);
    auto *view = Journey::transcript(page);

    const auto wrongRows = [&](bool persian) {
        QStringList wrong;
        const auto expect = [&](bool holds, const QString &what) {
            if (!holds)
                wrong << what;
        };
        // The three expected texts are made within the check, in the language of the moment. The
        // count of 1 picks the singular form where the language has one.
        const QString summary = QCoreApplication::translate("ChatPage", "Explored %n file(s)", nullptr, 1);
        const QString stopped =
            QCoreApplication::translate("ChatPage", "Agent stopped — press Continue to resume with a follow-up.");
        const QString failed = ChatErrorMessages::format(QStringLiteral("internal"), QStringLiteral("upstream broke"));
        int summaries = 0;
        int lines = 0;
        QStringList seen;
        for (int i = 0; i < view->itemCount(); ++i) {
            const ChatTranscriptView::Item &item = view->itemAt(i);
            if (item.kind == ChatTranscriptView::Summary) {
                ++summaries;
                auto *label = qobject_cast<QLabel *>(item.content);
                // The label may have markup around the words, so they are looked for inside it and
                // not compared as a whole.
                expect(label && label->text().contains(summary) && persianText(label->text()) == persian,
                       QStringLiteral("summary: ") + (label ? label->text() : item.text));
                continue;
            }
            if (item.kind != ChatTranscriptView::System)
                continue;
            ++lines;
            auto *label = qobject_cast<QLabel *>(item.content);
            const QString shown = label ? label->text() : QString();
            seen << shown;
            // The two texts without a translation are passed over in both languages, as they are
            // meant to stay as stored.
            if (shown == older || shown == newer)
                continue;
            // Its words and its direction.
            expect((shown == stopped || shown == failed) && persianText(shown) == persian
                       && label->isRightToLeft() == persian,
                   QStringLiteral("line %1: %2").arg(i).arg(shown));
        }
        // Four lines are due: the stop, the failure and the two added by hand. One more would mean
        // that a line was shown twice, one less that a stored row was dropped.
        expect(summaries == 1 && lines == 4 && seen.contains(stopped) && seen.contains(failed) && seen.contains(older)
                   && seen.contains(newer),
               QStringLiteral("rows seen: %1 summaries, lines %2").arg(summaries).arg(seen.join(QStringLiteral(" / "))));
        // What was asked and answered stays as it was written.
        expect(Journey::textsOf(page, ChatTranscriptView::User).contains(QString::fromUtf8("پرونده را بخوان")),
               QStringLiteral("the question"));
        return wrong.join(QStringLiteral(" | "));
    };
    QTRY_COMPARE_WITH_TIMEOUT(wrongRows(true), QString(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("history-fa")));
    Journey::usePersian(false);
    QTRY_COMPARE_WITH_TIMEOUT(wrongRows(false), QString(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("history-en")));
    Journey::usePersian(true);
    QTRY_COMPARE_WITH_TIMEOUT(wrongRows(true), QString(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("history-fa-again")));
}

// A sub-agent stopped in a Persian turn: its own chat, opened from the store,
// closes on the line that it was cancelled, in the window's language after
// a switch and back.
void TestChatJourneys::stoppedSubagentsChatFollowsTheLanguage()
{
    const auto restore = qScopeGuard([] { Journey::usePersian(false); });
    Journey::usePersian(true);
    ChatPage *page = m_journey.openChat(QStringLiteral("Parent"));
    QVERIFY(page);
    const QString parent = page->conversationId();
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QString::fromUtf8("به زیرعامل بسپار")).isEmpty());
    QVERIFY(m_journey.feed(stream, {taskCall(1, QStringLiteral("sc"), "Read the readme", "Read README.md.")}));
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream + 1, 20000);
    auto *stop = page->findChild<QPushButton *>(QStringLiteral("chatStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && stop->isEnabled(), 10000);
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);

    // Looks through the stored conversations for the sub-agent whose parent is this chat, and
    // gives an empty string while there is none.
    const auto childChat = [&] {
        for (const ConversationRecord &r : app()->agentSessions()->store().conversations()) {
            if (r.isSubagent && r.parentConversationId == parent)
                return r.id;
        }
        return QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!childChat().isEmpty(), 10000);
    const QString child = childChat();
    // The child's chat is opened only when its closing message has been stored. The order within
    // the condition matters: constLast may be asked only after the list is known not to be empty.
    QTRY_VERIFY_WITH_TIMEOUT(!app()->agentSessions()->isRunning(child)
                                 && !app()->agentSessions()->store().messages(child).isEmpty()
                                 && app()->agentSessions()->store().messages(child).constLast().extra.value("subagent_terminal").toBool(),
                             10000);
    QVERIFY(!m_journey.editor->openAgent(child).isEmpty());
    ChatPage *opened = m_journey.editor->agentPage(child);
    QVERIFY(opened);
    QTRY_VERIFY_WITH_TIMEOUT(opened->isVisible() && opened->historyRestored(), 10000);
    auto *view = Journey::transcript(opened);
    // Searched from the end, as the closing line is the last answer of the child's chat; an empty
    // text comes back when there is none yet.
    const auto closingLine = [&] {
        for (int i = view->itemCount() - 1; i >= 0; --i) {
            if (view->itemAt(i).kind == ChatTranscriptView::Assistant)
                return view->textAt(i);
        }
        return QString();
    };
    const auto said = [] { return QCoreApplication::translate("ChatPage", "Subagent cancelled."); };
    // The Persian text is written out here, so a missing translation, which would give the English
    // words on both sides, cannot pass.
    QTRY_COMPARE_WITH_TIMEOUT(closingLine(), QString::fromUtf8("زیرعامل لغو شد."), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("subagent-chat-fa")));
    Journey::usePersian(false);
    QTRY_COMPARE_WITH_TIMEOUT(closingLine(), QStringLiteral("Subagent cancelled."), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("subagent-chat-en")));
    Journey::usePersian(true);
    // By now the written-out text has been seen, and the translation is enough for the way back.
    QTRY_COMPARE_WITH_TIMEOUT(closingLine(), said(), 10000);
    // The child's tab was opened in addition and is closed again, so the next tests find the
    // editor without it.
    m_journey.editor->closeAgentTab(child);
}

// A Write of what the file already holds: the change card says there is no
// difference in the window's language, and again after a switch.
void TestChatJourneys::sameContentWriteSaysSo()
{
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    const auto restore = qScopeGuard([] {
        Journey::usePersian(false);
        app()->permissionEngine()->revoke(QStringLiteral("fs.write"));
    });
    // The write that follows has exactly these bytes, line end included; a missing line end would
    // already be a difference.
    writeFile(m_journey.ws("same.txt"), "as it was\n");
    Journey::usePersian(true);
    ChatPage *page = m_journey.openChat(QStringLiteral("Same content"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QString::fromUtf8("همان را بنویس")).isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 3, writeArgs(QStringLiteral("same.txt"), QStringLiteral("as it was\n")),
                                         QStringLiteral("s1"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QVERIFY(m_journey.endTurn(page, stream));
    // Null until both row and card are there. It is called anew in each try and each message,
    // since the card may be replaced.
    const auto card = [&]() -> ChatFileChangeCard * {
        const int row = Journey::rowOfCall(page, QStringLiteral("s1"));
        if (row < 0)
            return nullptr;
        const ChatTranscriptView::Item &item = Journey::transcript(page)->itemAt(row);
        return item.content ? item.content->findChild<ChatFileChangeCard *>() : nullptr;
    };
    // What the card shows: its preview and the line its diff view draws.
    const auto shows = [&](const QString &words) {
        // The words stand in two places, the card's preview and a line of its diff view, and both
        // must have changed. The line is trimmed because the view may put space around it.
        ChatFileChangeCard *found = card();
        auto *diff = found ? found->findChild<ChatSlimDiffView *>() : nullptr;
        if (!found || !diff || found->preview() != words)
            return false;
        return std::any_of(diff->lines().cbegin(), diff->lines().cend(),
                           [&](const ChatSlimDiffView::Line &line) { return line.text.trimmed() == words; });
    };
    const QString persian = QString::fromUtf8("تفاوت متنی وجود ندارد.");
    QTRY_VERIFY2_WITH_TIMEOUT(shows(persian), qPrintable(card() ? card()->preview() : QString()), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("same-content-fa")));
    Journey::usePersian(false);
    QTRY_VERIFY2_WITH_TIMEOUT(shows(QStringLiteral("No textual differences.")),
                              qPrintable(card() ? card()->preview() : QString()), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("same-content-en")));
    Journey::usePersian(true);
    QTRY_VERIFY_WITH_TIMEOUT(shows(persian), 10000);
    // The file has not been touched by a write that had nothing to change.
    QCOMPARE(readAll(m_journey.ws("same.txt")), QByteArray("as it was\n"));
}

// The review a finished turn queues behind a follow-up, with the language
// switched while it waits: the queue names it in the new language and, run,
// it asks for no review of its own.
void TestChatJourneys::reviewQueuedAcrossASwitchOfLanguage()
{
    AppSettings *settings = app()->settings();
    // Switched on for this test alone; the guard hands back an empty value in its place, so the
    // preference is not left set for others.
    settings->setPreference(QStringLiteral("auto_run_review_on_agent_finish"), true);
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    const auto restore = qScopeGuard([settings] {
        settings->setPreference(QStringLiteral("auto_run_review_on_agent_finish"), QVariant());
        Journey::usePersian(false);
        app()->permissionEngine()->revoke(QStringLiteral("fs.write"));
    });
    ChatPage *page = m_journey.openChat(QStringLiteral("Review later"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("write the notes")).isEmpty());
    int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 3, writeArgs(QStringLiteral("review.txt"), QStringLiteral("one\n")),
                                         QStringLiteral("rw1"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    // The follow-up is queued before the turn ends, so the review, which is asked for at the end,
    // must line up behind it.
    Journey::queue(page, QStringLiteral("then the tests"));
    QCOMPARE(page->queuedPrompts(), QStringList{QStringLiteral("then the tests")});

    // The turn ends: the follow-up runs, the review waits behind it.
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral("Written.")), turnEnded(10, 2)}));
    m_journey.service->finish(stream);
    QTRY_COMPARE_WITH_TIMEOUT(m_journey.streams(), stream + 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(page->queuedPrompts().size(), 1, 10000);
    // The queue holds the real prompt, which is English and goes to the model. What the user sees
    // in its place is the name checked below.
    QVERIFY(page->queuedPrompts().constFirst().startsWith(QStringLiteral("Review the files changed in the last turn")));

    Journey::usePersian(true);
    const QString review = QCoreApplication::translate("ChatPage", "Agent review");
    // Should the translation be missing, both languages would give the same word and the later
    // comparisons would show nothing; so it is tested first.
    QVERIFY(persianText(review));
    // An entry that is missing or hidden gives an empty text, which never equals the name that is
    // waited for.
    const auto queued = [page] {
        auto *label = page->findChild<QLabel *>(QStringLiteral("chatQueueItemText"));
        return label && label->isVisible() ? label->text() : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(queued(), review, 10000);
    QVERIFY(m_journey.shot(QStringLiteral("review-queued-fa")));

    // The follow-up ends and the review runs; it edits a file and ends, and
    // no other review follows it.
    QVERIFY(m_journey.feed(stream + 1, {text(QStringLiteral("Tests next.")), turnEnded(10, 2)}));
    m_journey.service->finish(stream + 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_journey.streams(), stream + 2, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->queuedPrompts().isEmpty(), 10000);
    // The prompt names the files in brackets, so the review is known by its beginning and the
    // opening bracket.
    QVERIFY(app()->taskManager()->getTask(page->activeTaskId()).task.input.value("prompt").toString().startsWith(
        QStringLiteral("Review the files changed in the last turn (")));
    results = m_journey.execResults();
    // The review itself writes a file, which in an ordinary turn with this preference would call
    // for a review. This is the case that could go on for ever.
    QVERIFY(m_journey.feed(stream + 2, {exec(1, 3, writeArgs(QStringLiteral("review.txt"), QStringLiteral("two\n")),
                                             QStringLiteral("rw2"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QVERIFY(m_journey.endTurn(page, stream + 2, QStringLiteral("Reviewed.")));
    QCoreApplication::processEvents();
    QVERIFY(!page->isBusy());
    QVERIFY(page->queuedPrompts().isEmpty());
    // Nothing running, nothing waiting and no new stream: three signs that the review was the last
    // turn.
    QCOMPARE(m_journey.streams(), stream + 2);

    // The review's own row names it in the window's language, also after a
    // switch and in the chat opened again from the store.
    const auto reviewRow = [](ChatPage *on) {
        // Three prompts have been sent: the task, the follow-up and the review. With another
        // number the joined list is returned, so that the failing comparison shows what was there.
        const QStringList asked = Journey::textsOf(on, ChatTranscriptView::User);
        return asked.size() == 3 ? asked.constLast() : asked.join(QLatin1Char('|'));
    };
    QCOMPARE(reviewRow(page), review);
    Journey::usePersian(false);
    QTRY_COMPARE_WITH_TIMEOUT(reviewRow(page), QStringLiteral("Agent review"), 10000);
    const QString id = page->conversationId();
    // Closed for good and opened from the store, to show that the row was stored with what is
    // needed to name it in either language.
    QPointer<ChatPage> closed(page);
    m_journey.editor->closeAgentTab(id);
    QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), 10000);
    QVERIFY(!m_journey.editor->openAgent(id).isEmpty());
    page = m_journey.editor->agentPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->isVisible() && page->historyRestored(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(reviewRow(page), QStringLiteral("Agent review"), 10000);
    Journey::usePersian(true);
    QTRY_COMPARE_WITH_TIMEOUT(reviewRow(page), review, 10000);
    QVERIFY(m_journey.shot(QStringLiteral("review-reopened-fa")));
}

// A commit made in the window's source control while a turn runs queues a
// review under its name in Persian; after a switch the queue and the row it
// becomes say it in English, and Persian again after the next switch.
void TestChatJourneys::commitReviewQueuedAcrossASwitchOfLanguage()
{
    AppSettings *settings = app()->settings();
    settings->setPreference(QStringLiteral("start_agent_review_on_commit"), true);
    const auto restore = qScopeGuard([settings] {
        settings->setPreference(QStringLiteral("start_agent_review_on_commit"), QVariant());
        Journey::usePersian(false);
    });
    Journey::usePersian(true);
    ChatPage *page = m_journey.openChat(QStringLiteral("Commit then review"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    // The turn stays open while the commit is made, so the review cannot start at once and has to
    // wait in the queue.
    QVERIFY(!m_journey.send(page, QStringLiteral("look around")).isEmpty());

    // The window's own source control, shown as a click on its activity does.
    auto *side = m_journey.window->findChild<SidePanel *>();
    QVERIFY(side);
    side->setActivity(AppSettings::Activity::SourceControl);
    SourceControlWidget *scm = side->sourceControl();
    QVERIFY(scm);
    // The panel reads the state of the folder by itself and later. A commit before it knows the
    // repository would have nothing to act on.
    QTRY_VERIFY_WITH_TIMEOUT(scm->currentSnapshot().isRepo, 20000);
    writeFile(m_journey.ws("notes.txt"), "notes\n");
    // Staged with git directly, outside the widget, as the commit is what is tested and not the
    // staging.
    QVERIFY(git(m_journey.root(), {"add", "notes.txt"}));
    auto *message = scm->findChild<QPlainTextEdit *>(QStringLiteral("scmCommitEdit"));
    QVERIFY(message);
    message->setPlainText(QStringLiteral("Add the notes"));
    // The commit goes through the widget, since it is the window's own commit that calls for the
    // review.
    scm->commitStaged();
    const QString review = QCoreApplication::translate("ChatPage", "Commit review");
    QVERIFY(persianText(review));
    const auto queued = [page] {
        auto *label = page->findChild<QLabel *>(QStringLiteral("chatQueueItemText"));
        return label && label->isVisible() ? label->text() : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(queued(), review, 20000);
    QCOMPARE(page->queuedPrompts().size(), 1);
    Journey::usePersian(false);
    QTRY_COMPARE_WITH_TIMEOUT(queued(), QStringLiteral("Commit review"), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("commit-review-queued-en")));

    // The turn ends and the review runs: its row, stored with its code.
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral("Looked.")), turnEnded(10, 2)}));
    m_journey.service->finish(stream);
    QTRY_COMPARE_WITH_TIMEOUT(m_journey.streams(), stream + 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->queuedPrompts().isEmpty(), 10000);
    // Two prompts are expected here, the question and the review; any other number gives the whole
    // list for the message.
    const auto reviewRow = [page] {
        const QStringList asked = Journey::textsOf(page, ChatTranscriptView::User);
        return asked.size() == 2 ? asked.constLast() : asked.join(QLatin1Char('|'));
    };
    QCOMPARE(reviewRow(), QStringLiteral("Commit review"));
    // The code in the store is what lets the row change its language later; the words alone could
    // not be translated back.
    bool stored = false;
    for (const ChatHistoryMessage &m : app()->agentSessions()->store().messages(page->conversationId()))
        stored = stored || m.extra.value(QStringLiteral("say")).toString() == QLatin1String("commit_review");
    QVERIFY(stored);
    Journey::usePersian(true);
    QTRY_COMPARE_WITH_TIMEOUT(reviewRow(), review, 10000);
    QVERIFY(m_journey.shot(QStringLiteral("commit-review-row-fa")));
    QVERIFY(m_journey.endTurn(page, stream + 1, QStringLiteral("Reviewed.")));
}

// A window made phone-wide and wide again lays every row out as before:
// the rows' sizes, their wrapped texts and the composer.
void TestChatJourneys::phoneWideAndBackRedrawsTheRows_data()
{
    QTest::addColumn<bool>("persian");
    QTest::newRow("English") << false;
    QTest::newRow("Persian") << true;
}

void TestChatJourneys::phoneWideAndBackRedrawsTheRows()
{
    QFETCH(bool, persian);
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    // Sets the width back as well, because a check that fails in the narrow state would leave the
    // window narrow for the tests to come.
    const auto restore = qScopeGuard([this] {
        (void)m_journey.resizeTo(1200);
        Journey::usePersian(false);
        app()->permissionEngine()->revoke(QStringLiteral("fs.write"));
    });
    Journey::usePersian(persian);
    const QString suffix = persian ? QStringLiteral("-fa") : QString();
    ChatPage *page = m_journey.openChat(QStringLiteral("Widths"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    // Long enough to wrap on a narrow window, so that the height of the user's row changes with
    // the width.
    const QString ask = QStringLiteral("Read the readme and write the notes, then tell me in a few long sentences what "
                                       "you found, so that the answer wraps on a narrow window.");
    QVERIFY(!m_journey.send(page, ask).isEmpty());
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {thinking(QStringLiteral("The readme first, then the notes.")),
                                    exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                         QStringLiteral("r1")),
                                    exec(2, 3, writeArgs(QStringLiteral("widths%1.txt").arg(suffix), QStringLiteral("one\ntwo\n")),
                                         QStringLiteral("w1"))}));
    QVERIFY(m_journey.waitExecResults(results + 2));
    // Has a long paragraph, which wraps, and a line of code that is wider than a narrow column, so
    // both kinds of content are laid out anew.
    const QString answer = QStringLiteral(
        "The readme says hello and nothing more; the notes now hold two lines, one and two, which is all you asked "
        "for. A longer sentence follows so the paragraph breaks into several lines on a phone-wide window.\n\n"
        "```\nprintf(\"a rather long line of code that will not fit a phone-wide column at all\\n\");\n```\n");
    QVERIFY(m_journey.endTurn(page, stream, answer));
    auto *view = Journey::transcript(page);
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    QVERIFY(prompt);

    // Each built row's size and its widgets' sizes, and the composer's.
    const auto layout = [&] {
        // Writes the sizes of the rows, of their labels and text browsers and of the composer as
        // text. Two layouts are then equal exactly when the texts are, and a failure shows which
        // row is off.
        QStringList out;
        for (int i = 0; i < view->itemCount(); ++i) {
            const ChatTranscriptView::Item &item = view->itemAt(i);
            // Rows not built or not shown have no layout worth comparing and are left out.
            if (!item.content || !item.holder || !item.holder->isVisible())
                continue;
            QStringList parts;
            parts << QStringLiteral("row %1 (%2): %3x%4")
                         .arg(i)
                         .arg(int(item.kind))
                         .arg(item.holder->width())
                         .arg(item.holder->height());
            for (const QWidget *w : item.content->findChildren<QWidget *>()) {
                if (w->isVisible() && (qobject_cast<const QLabel *>(w) || qobject_cast<const QTextBrowser *>(w)))
                    parts << QStringLiteral("%1 %2x%3").arg(w->objectName()).arg(w->width()).arg(w->height());
            }
            out << parts.join(QStringLiteral(", "));
        }
        out << QStringLiteral("composer %1x%2 at %3")
                   .arg(prompt->width())
                   .arg(prompt->height())
                   .arg(prompt->mapTo(page, QPoint(0, 0)).x());
        return out.join(QLatin1Char('\n'));
    };
    // While the turn is still being closed, rows may be added or changed; the first measurement
    // has to wait for that.
    QTRY_VERIFY_WITH_TIMEOUT(!view->isTurnGenerating(), 10000);
    QCoreApplication::processEvents();
    // The layout once it held over a few turns of the event loop.
    const auto settled = [&] {
        // exchange stores the new layout and gives back the one before, so each try compares two
        // neighbours. One difference sets the count back to 0, and five equal ones in a row end
        // the wait. After ten seconds the last layout is given anyway, and the comparison that
        // follows decides.
        QString last = layout();
        int same = 0;
        (void)QTest::qWaitFor(
            [&] {
                const QString now = layout();
                same = std::exchange(last, now) == now ? same + 1 : 0;
                return same >= 5;
            },
            10000);
        return last;
    };
    const QString wide = settled();
    QVERIFY(m_journey.shot(QStringLiteral("widths-wide") + suffix));

    QVERIFY(m_journey.resizeTo(380));
    // The composer's width shows that the new size has reached the page, not just the window.
    QTRY_VERIFY_WITH_TIMEOUT(prompt->width() < 380, 10000);
    // If the narrow layout were the same, the last comparison would prove nothing, since there
    // would have been no change to take back.
    QVERIFY(settled() != wide);
    QVERIFY(m_journey.shot(QStringLiteral("widths-phone") + suffix));
    QVERIFY(m_journey.resizeTo(1200));
    QTRY_VERIFY_WITH_TIMEOUT(prompt->width() > 380, 10000);
    const QString again = settled();
    QVERIFY(m_journey.shot(QStringLiteral("widths-wide-again") + suffix));
    // Equal to the pixel: a row that kept a height from the narrow window would stand out here.
    QCOMPARE(again, wide);
}

// The journeys through edits and their review, and those of sub-agents,
// run as tests of their own, so that on two busy cores no part nears the
// time limit.
VORLEX_TEST_MAIN_WITH_TWO_PARTS(VorlexApp, TestChatJourneys, "tst_chatjourneyedits",
                                (QStringList{QStringLiteral("writeBackAfterAHandEdit"),
                                             QStringLiteral("editApprovedKeptAndUndone"),
                                             QStringLiteral("reviewQueuedAcrossASwitchOfLanguage"),
                                             QStringLiteral("commitReviewQueuedAcrossASwitchOfLanguage"),
                                             QStringLiteral("sameContentWriteSaysSo"),
                                             QStringLiteral("overwriteShowsWhatChanged"),
                                             QStringLiteral("restoreAfterAnEdit")}),
                                "tst_chatjourneyagents",
                                (QStringList{QStringLiteral("subagentRowAndProgress"),
                                             QStringLiteral("twoSubagentsEachOnItsRow"),
                                             QStringLiteral("subagentStoppedByTheUser"),
                                             QStringLiteral("stoppedSubagentsChatFollowsTheLanguage")}))
#include "tst_chatjourneys.moc"


void TestChatJourneys::runningShellRowShowsWhatReachedIt_data()
{
    // The expected output is built here as the command will write it, so the test can work out
    // which part the row must have been given.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("output");
    QString numbers;
    for (int i = 1; i <= 300000; ++i)
        numbers += QString::number(i) + QLatin1Char('\n');
    QTest::newRow("300,000 numbers") << QStringLiteral("seq 1 300000") << numbers;
    QString longLast = numbers.left(numbers.indexOf(QStringLiteral("\n2001\n")) + 1);
    longLast += QString(200000, QLatin1Char('x'));
    QTest::newRow("a last line longer than the row keeps")
        << QStringLiteral("seq 1 2000; head -c 200000 /dev/zero | tr '\\000' x") << longLast;
    // Thirteen characters a line: cuts fall inside a sequence.
    QTest::newRow("colours at the cut") << QStringLiteral("yes \"$(printf '\\033[31mred\\033[0m')\" | head -n 150000")
                                        << QStringLiteral("\x1b[31mred\x1b[0m\n").repeated(150000);
    // A line starts with a character of four bytes, so a limit counted in bytes often falls inside
    // one.
    QString faces;
    for (int i = 1; i <= 100000; ++i)
        faces += QStringLiteral("\U0001F600") + QString::number(i) + QLatin1Char('\n');
    QTest::newRow("four-byte characters at the cut") << QStringLiteral("seq 1 100000 | sed 's/^/\U0001F600/'") << faces;
}

// A command still running that floods its row: the row gets what the bus
// carries of a run, its first bytes up to the run's cap, and shows its
// start, the model's cut line with the exact count of what went, and its
// newest whole lines, while the command runs on.
void TestChatJourneys::runningShellRowShowsWhatReachedIt()
{
    QFETCH(QString, command);
    QFETCH(QString, output);
    ChatPage *page = m_journey.openChat(QStringLiteral("Live output"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("run it")).isEmpty());
    // The sleep keeps the command alive after its output, so the row is seen as it is during a run
    // and not as the result would draw it.
    const QString running = command + QStringLiteral("; sleep 120");
    QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                         shellApprovalArgs(running, QStringLiteral("Auto-review: shell command "
                                                                                   "requires approval before running.")),
                                         QStringLiteral("l1"))}));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    QVERIFY(Journey::approve(page));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("l1")) >= 0, 10000);
    const int row = Journey::rowOfCall(page, QStringLiteral("l1"));
    auto *view = Journey::transcript(page);
    // The bus's share of the run, whole characters of its first bytes.
    QStringDecoder decode(QStringDecoder::Utf8);
    // The limit counts bytes and may fall within a character. The decoder keeps an unfinished
    // character back instead of giving a replacement sign for it, so the share ends with a whole
    // one.
    const QString share = decode(output.toUtf8().left(TerminalExecutor::kOutputCap));
    // All of it reached the row: its last line, and a count that adds up.
    const QString last = share.mid(share.lastIndexOf(QLatin1Char('\n'), -2) + 1).right(1000);
    const auto reached = [&] {
        // The row is complete when it ends with the last line and when the kept head, the number
        // cut and the kept tail make up the whole share. A text without a cut gives a negative or
        // zero number, which qMax turns into 0.
        const QString kept = view->shellOutputAt(row);
        const OutputCut::Read read = OutputCut::readKept(kept);
        return kept.endsWith(last) && read.head.size() + qMax<qsizetype>(0, read.cut) + read.tail.size() >= share.size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(reached(), 20000);
    // Asked after the output has arrived: the command must still be running, or the row would
    // already show its result.
    QVERIFY(view->isRunningAt(row));
    const QString kept = view->shellOutputAt(row);
    // Compares the kept text with the share and the two limits of the view. An empty text means
    // that the start, the count and the end are all right.
    const QString fault = OutputCut::fault(kept, share, ChatTranscriptView::kShellHeadKept,
                                           ChatTranscriptView::kShellTailKept);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The terminal draws it under the command, colours applied; a sequence
    // the cap left open waits for its end, as in a terminal.
    static const QRegularExpression sequence(QStringLiteral("\\x1b\\[[0-?]*[ -/]*[@-~]"));
    QString drawn = kept;
    // A colour sequence that has no end yet is left out of the expectation from its beginning, as
    // the terminal holds it back until the rest comes. The whole ones are removed after that.
    if (const qsizetype open = TextCut::splitSequenceAt(drawn, drawn.size()); open >= 0)
        drawn.truncate(open);
    drawn.remove(sequence);
    auto *terminal = view->itemAt(row).content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal"));
    QVERIFY(terminal && terminal->isVisible());
    QCOMPARE(terminal->toPlainText(), QStringLiteral("$ ") + running + QLatin1Char('\n') + drawn);
    // From here on only the picture is prepared: the line with the cut is searched from the top
    // and brought to the middle.
    terminal->moveCursor(QTextCursor::Start);
    if (terminal->find(QStringLiteral("omitted")))
        terminal->centerCursor();
    view->ensureWidgetVisible(terminal);
    QVERIFY(m_journey.shot(QStringLiteral("shell-running-cut-") + QString::fromLatin1(QTest::currentDataTag())
                               .replace(QLatin1Char(' '), QLatin1Char('-'))
                               .replace(QLatin1Char(','), QLatin1Char('-'))));
    // Stopped rather than waited for, as the command would sleep for two minutes.
    auto *stop = page->findChild<QPushButton *>(QStringLiteral("chatStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && stop->isEnabled(), 10000);
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);
}

void TestChatJourneys::runningRowsEndWithTheTurn_data()
{
    // The word chooses the kind of call. The third one never gets its approval, so its command
    // does not run at all.
    QTest::addColumn<QString>("call");
    // The command goes on in the background; its row ends with what the
    // model would read of it.
    QTest::newRow("shell stopped mid output") << "shell";
    QTest::newRow("wait stopped") << "await";
    QTest::newRow("shell stopped at its approval") << "ask";
}

// A turn stopped while a call runs or waits for its approval ends that
// call's row: it says Stopped, shows its output up to a whole line
// and, for a command, where the whole log is; opened again from the history
// it reads the same.
void TestChatJourneys::runningRowsEndWithTheTurn()
{
    QFETCH(QString, call);
    ChatPage *page = m_journey.openChat(QStringLiteral("Ended mid call"));
    QVERIFY(page);
    const QString id = page->conversationId();
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("run it")).isEmpty());
    // The long output is needed only where the command runs. For the approval row three lines
    // would do, and they are never written.
    const QString command = call == QLatin1String("ask") ? QStringLiteral("seq 1 3") : QStringLiteral("seq 1 300000; sleep 120");
    if (call == QLatin1String("await")) {
        QVERIFY(m_journey.feed(stream, {dynamicCall(1, QStringLiteral("s1"), QStringLiteral("Await"),
                                                    {{"block_until_ms", 120000}})}));
    } else {
        QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                             shellApprovalArgs(command, QStringLiteral("Auto-review: shell command "
                                                                                       "requires approval before running.")),
                                             QStringLiteral("s1"))}));
        QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    }
    // Approved in the shell row alone; in the ask row the card is left standing for Stop to end.
    if (call == QLatin1String("shell"))
        QVERIFY(Journey::approve(page));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("s1")) >= 0, 10000);
    const int row = Journey::rowOfCall(page, QStringLiteral("s1"));
    auto *view = Journey::transcript(page);
    // Takes the row as an argument and the view by reference, so it can be used for the reopened
    // chat as well. A terminal that is hidden inside its row counts as no text, as the user sees
    // none.
    const auto shown = [&view](int at) {
        QWidget *content = view->itemAt(at).content;
        auto *terminal = content ? content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal")) : nullptr;
        return terminal && terminal->isVisibleTo(content) ? terminal->toPlainText() : QString();
    };
    // A thousand characters show that the output is flowing, so Stop arrives in the middle of the
    // run. The other two kinds have no output, and the running row is all there is to wait for.
    if (call == QLatin1String("shell"))
        QTRY_VERIFY_WITH_TIMEOUT(shown(row).size() > 1000, 20000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(view->isRunningAt(row), 10000);
    auto *stop = page->findChild<QPushButton *>(QStringLiteral("chatStopButton"));
    QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && stop->isEnabled(), 10000);
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(row), 10000);
    // All three must say the same word, whether the call was working or still waiting for its
    // approval.
    QCOMPARE(verbOf(page, row), QStringLiteral("Stopped"));
    // Kept to be compared with the row that is drawn from the store at the end.
    const QString text = shown(row);
    if (call == QLatin1String("shell")) {
        // The model's text of the run: its head, the cut and its count, its
        // tail up to a whole line, where the log is.
        const QJsonObject data = view->itemAt(row).payload.value(QStringLiteral("data")).toObject();
        const QString log = data.value(QStringLiteral("output_file_path")).toString();
        QVERIFY(!log.isEmpty());
        // The command stands first and its output begins with 1 right below, so the head was not
        // lost when the row ended.
        QVERIFY2(text.startsWith(QStringLiteral("$ ") + command + QStringLiteral("\n1\n2\n3\n")), qPrintable(text.left(200)));
        static const QRegularExpression cutLine(QStringLiteral("\\n\\.\\.\\. \\[\\d+ chars omitted; full log at output_file_path"));
        QVERIFY2(text.contains(cutLine), qPrintable(text.left(400)));
        QVERIFY2(text.endsWith(QStringLiteral("\nFull output: ") + log), qPrintable(text.right(200)));
        static const QRegularExpression number(QStringLiteral("^\\d+$"));
        // The command's own line is taken off first. The last entry is then the path of the log,
        // the one before it the end of the tail.
        const QStringList lines = text.section(QLatin1Char('\n'), 1).split(QLatin1Char('\n'));
        // Reads up to 37 lines upwards from the third last. They must be whole numbers or empty,
        // so no piece of another text got in between the tail and the path.
        for (qsizetype i = lines.size() - 3; i >= 0 && i > lines.size() - 40; --i)
            QVERIFY2(number.match(lines.at(i)).hasMatch() || lines.at(i).isEmpty(), qPrintable(lines.at(i)));
        QVERIFY2(lines.at(lines.size() - 2).isEmpty() || number.match(lines.at(lines.size() - 2)).hasMatch(),
                 qPrintable(text.right(200)));
        view->ensureWidgetVisible(view->itemAt(row).content);
        QVERIFY(m_journey.shot(QStringLiteral("shell-stopped-mid-output")));
    }
    // Drawn again from the store: ended, as it was.
    QPointer<ChatPage> closed(page);
    m_journey.editor->closeAgentTab(id);
    QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), 10000);
    QVERIFY(!m_journey.editor->openAgent(id).isEmpty());
    page = m_journey.editor->agentPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->isVisible() && page->historyRestored(), 10000);
    // The view is set anew because the lambda shown reads it by reference and the old one was
    // deleted with its page.
    view = Journey::transcript(page);
    const int again = Journey::rowOfCall(page, QStringLiteral("s1"));
    QVERIFY(again >= 0);
    QVERIFY(!view->isRunningAt(again));
    QCOMPARE(verbOf(page, again), QStringLiteral("Stopped"));
    // For the wait and the unapproved command both texts are empty, so here it is checked that no
    // output appears out of nowhere on reopening.
    QCOMPARE(shown(again), text);
}

namespace {

// The history a run request carries, or an empty array.
QJsonArray historyOfRun(const QByteArray &message)
{
    // The history lies behind a marker of nine characters inside a message that has other bytes
    // too. No marker means no history, and the array stays empty.
    const qsizetype at = message.indexOf("VRLXHIST1");
    if (at < 0)
        return {};
    QByteArray json = message.mid(at + 9);
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Bytes that follow the array make the parser stop with garbage at the end and tell where. The
    // part up to that place is parsed again and is valid by itself.
    if (error.error == QJsonParseError::GarbageAtEnd)
        doc = QJsonDocument::fromJson(json.left(error.offset), &error);
    return doc.array();
}

// Every call the history holds has exactly one result, right after the
// message that made it, and no result stands without its call; an empty
// text when it holds.
QString historyFault(const QJsonArray &history)
{
    // Holds the ids of calls that still lack a result. After an answer with the calls a and b, the
    // results a and b empty it again; if a user's message follows the result of a, b is still open
    // and is reported.
    QStringList open;
    QSet<QString> answered;
    for (const QJsonValue &value : history) {
        const QJsonObject m = value.toObject();
        const QString role = m.value("role").toString();
        if (role == QLatin1String("tool")) {
            const QString id = m.value("tool_call_id").toString();
            // An id that is not open has either never been called or has already been answered;
            // both are a fault, and removeOne tells them both by its false.
            if (!open.removeOne(id))
                return QStringLiteral("result of %1 without its call, or twice").arg(id);
            if (answered.contains(id))
                return QStringLiteral("%1 answered twice").arg(id);
            answered.insert(id);
            continue;
        }
        // Another message may only come when no call is open, because the results have to follow
        // directly after the message that made the calls.
        if (!open.isEmpty())
            return QStringLiteral("calls %1 without a result").arg(open.join(QLatin1Char(',')));
        for (const QJsonValue &call : m.value("tool_calls").toArray())
            open << call.toObject().value("id").toString();
    }
    // A history that ends on a call is not well formed either, so what is left open counts at the
    // end too.
    return open.isEmpty() ? QString() : QStringLiteral("calls %1 without a result").arg(open.join(QLatin1Char(',')));
}

} // namespace

void TestChatJourneys::stoppedTurnGoesOnWellFormed_data()
{
    // The word chooses what runs, how it is ended and how the chat goes on; the steps below look
    // at it several times.
    QTest::addColumn<QString>("how");
    // A read done and a command running in one turn; Stop; Continue.
    QTest::newRow("read done, shell stopped") << "batch";
    QTest::newRow("shell stopped twice at once") << "twice";
    QTest::newRow("wait stopped") << "await";
    // The next turn's model names a call as the stopped one was named.
    QTest::newRow("call id used again") << "again";
    // The queued prompt sent now stops the turn and goes on at once.
    QTest::newRow("queued prompt sent now") << "queued";
}

// A stopped turn goes on, by Continue or by the queued prompt: no row is left
// running, each call is stored once, and the next request's history gives
// every call exactly one result.
void TestChatJourneys::stoppedTurnGoesOnWellFormed()
{
    QFETCH(QString, how);
    ChatPage *page = m_journey.openChat(QStringLiteral("Goes on"));
    QVERIFY(page);
    const QString id = page->conversationId();
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("run it")).isEmpty());
    auto *view = Journey::transcript(page);
    const QString command = QStringLiteral("seq 1 300000; sleep 120");
    // Request number 2, since in the batch row number 1 is the read that is fed together with it.
    const QByteArray shell = exec(2, 2,
                                  shellApprovalArgs(command, QStringLiteral("Auto-review: shell command "
                                                                            "requires approval before running.")),
                                  QStringLiteral("s1"));
    if (how == QLatin1String("await")) {
        QVERIFY(m_journey.feed(stream, {dynamicCall(1, QStringLiteral("s1"), QStringLiteral("Await"),
                                                    {{"block_until_ms", 120000}})}));
        QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("s1")) >= 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(view->isRunningAt(Journey::rowOfCall(page, QStringLiteral("s1"))), 10000);
    } else {
        if (how == QLatin1String("batch"))
            QVERIFY(m_journey.feed(stream, {exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                                 QStringLiteral("r1")),
                                            shell}));
        else
            QVERIFY(m_journey.feed(stream, {shell}));
        // The read needs no approval, so the card that is answered here belongs to the command in
        // both cases.
        QVERIFY(Journey::approve(page));
        QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("s1")) >= 0, 10000);
        const int row = Journey::rowOfCall(page, QStringLiteral("s1"));
        // Output must have arrived, so that what is stopped is a command at work with something
        // already shown.
        QTRY_VERIFY_WITH_TIMEOUT(view->shellOutputAt(row).size() > 1000, 20000);
    }
    // The stop button is not touched here: sending the queued prompt now must end the running turn
    // by itself.
    if (how == QLatin1String("queued")) {
        Journey::queue(page, QStringLiteral("then this"));
        QTRY_COMPARE_WITH_TIMEOUT(page->queuedPrompts().size(), 1, 10000);
        page->sendQueuedNow(0);
    } else {
        auto *stop = page->findChild<QPushButton *>(QStringLiteral("chatStopButton"));
        QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible() && stop->isEnabled(), 10000);
        QTest::mouseClick(stop, Qt::LeftButton);
        // The button may have gone with the first click. If it is still there, the second click
        // has to do no harm, and no second result may be stored for it.
        if (how == QLatin1String("twice") && stop->isVisible())
            QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);
    }
    const auto noneRunning = [&] {
        for (int i = 0; i < view->itemCount(); ++i) {
            if (view->isRunningAt(i))
                return false;
        }
        return true;
    };
    // In the queued row the page stays busy with the next turn, so the end of the stopped one is
    // read from its row and not from the page.
    QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("s1")) >= 0
                                 && !view->isRunningAt(Journey::rowOfCall(page, QStringLiteral("s1"))),
                             10000);
    QCOMPARE(verbOf(page, Journey::rowOfCall(page, QStringLiteral("s1"))), QStringLiteral("Stopped"));
    // A call that was finished before the stop keeps its own verb; only the one that was running
    // becomes stopped.
    if (how == QLatin1String("batch"))
        QCOMPARE(verbOf(page, Journey::rowOfCall(page, QStringLiteral("r1"))), ChatToolView::toolVerb("Read", false));

    // Left out for the queued row, where the next turn has already begun and may have something
    // running of its own.
    if (how != QLatin1String("queued")) {
        QVERIFY(noneRunning());
        // Continue from the overflow menu, or a follow-up typed and sent.
        if (how == QLatin1String("twice"))
            QVERIFY(!m_journey.send(page, QStringLiteral("go on")).isEmpty());
        else
            page->resumeAfterCancel();
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() > stream, 20000);
    const int next = stream + 1;
    // The messages are told apart by their session, as the service has kept those of earlier tests
    // and of the stopped turn as well.
    const QString session = m_journey.service->sessionOf(next);
    QJsonArray history;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const Append &a : m_journey.service->appendsOf(QStringLiteral("run"))) {
                // Goes through them all, so that the last request of the session decides, and
                // waits until it carries a history.
                if (a.sessionId == session)
                    history = historyOfRun(a.message);
            }
            return !history.isEmpty();
        }(),
        10000);
    const QString fault = historyFault(history);
    // The message has the fault and the beginning of the history, up to 3000 characters, as the
    // rule alone would not show which call was meant.
    QVERIFY2(fault.isEmpty(), qPrintable(fault + QStringLiteral("\n")
                                         + QString::fromUtf8(QJsonDocument(history).toJson(QJsonDocument::Compact)).left(3000)));
    int stoppedResults = 0;
    for (const QJsonValue &value : std::as_const(history))
        stoppedResults += value.toObject().value("tool_call_id").toString() == QLatin1String("s1");
    // historyFault tests pairs, and a history without the stopped call would satisfy it. This
    // count makes sure that the call is there with one result.
    QCOMPARE(stoppedResults, 1);
    // In the row where the id is used again, two different calls carry it, so two stored results
    // are right there and one everywhere else.
    const int uses = how == QLatin1String("again") ? 2 : 1;
    if (how == QLatin1String("again")) {
        const int results = m_journey.execResults();
        // The next turn asks for a read under the id of the stopped command. It must get a row of
        // its own and must not write into the old one.
        QVERIFY(m_journey.feed(next, {exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                           QStringLiteral("s1"))}));
        QVERIFY(m_journey.waitExecResults(results + 1));
    }
    // Gathers the verbs of the rows with this id in the order of the chat; rowOfCall could name
    // just one of the two.
    const auto verbsOfCall = [&](const QString &call) {
        QStringList out;
        for (int i = 0; i < view->itemCount(); ++i) {
            if (view->toolCallIdAt(i) == call)
                out << verbOf(page, i);
        }
        return out;
    };
    if (how == QLatin1String("again"))
        QTRY_COMPARE_WITH_TIMEOUT(verbsOfCall(QStringLiteral("s1")),
                                  QStringList({QStringLiteral("Stopped"), ChatToolView::toolVerb("Read", false)}), 10000);
    QVERIFY(m_journey.endTurn(page, next));
    QVERIFY(noneRunning());

    // Stored once each; drawn again from the store as they were shown.
    QMap<QString, int> stored;
    for (const ChatHistoryMessage &m : app()->agentSessions()->store().messages(id)) {
        if (m.role == QLatin1String("tool"))
            ++stored[m.extra.value("tool_call_id").toString()];
    }
    // Each id is held against its own number, so a result stored twice is found for the read as
    // well as for the command.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QVERIFY2(it.value() == (it.key() == QLatin1String("s1") ? uses : 1),
                 qPrintable(QStringLiteral("%1 stored %2 times").arg(it.key()).arg(it.value())));
    // The loop above says nothing about an id that is missing from the map, so the stopped call is
    // asked for by name.
    QCOMPARE(stored.value(QStringLiteral("s1")), uses);
    // The verbs of the live chat are written down before it is closed, to be compared with those
    // drawn from the store.
    QStringList shownVerbs;
    for (int i = 0; i < view->itemCount(); ++i) {
        if (view->itemAt(i).kind == ChatTranscriptView::Tool)
            shownVerbs << verbOf(page, i);
    }
    QPointer<ChatPage> closed(page);
    m_journey.editor->closeAgentTab(id);
    QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), 10000);
    QVERIFY(!m_journey.editor->openAgent(id).isEmpty());
    page = m_journey.editor->agentPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->isVisible() && page->historyRestored(), 10000);
    view = Journey::transcript(page);
    QStringList againVerbs;
    for (int i = 0; i < view->itemCount(); ++i) {
        if (view->itemAt(i).kind == ChatTranscriptView::Tool)
            againVerbs << verbOf(page, i);
        QVERIFY(!view->isRunningAt(i));
    }
    // Same number, same order and same words: no call was lost, doubled or brought back as
    // running.
    QCOMPARE(againVerbs, shownVerbs);
}

void TestChatJourneys::failedStreamEndsTheWait_data()
{
    // The word names what the turn is waiting on when its stream goes. The last one is different
    // in kind, as there the turn has to live on.
    QTest::addColumn<QString>("call");
    // The service ends the stream with an error while the turn waits.
    QTest::newRow("shell running, the service fails") << "shell";
    QTest::newRow("approval waiting, the service fails") << "ask";
    QTest::newRow("question waiting, the service fails") << "question";
    QTest::newRow("wait running, the service fails") << "await";
    QTest::newRow("sub-agent working, the service fails") << "task";
    // Only the connection goes: the command's result goes on in a new turn.
    QTest::newRow("shell running, the connection drops") << "dropped";
}

// The service fails the turn while it waits on a call: the turn ends at once
// with the service's words, what it waited on ends as at Stop, and the chat
// takes the next prompt. A stream that merely ended is taken up again.
void TestChatJourneys::failedStreamEndsTheWait()
{
    QFETCH(QString, call);
    ChatPage *page = m_journey.openChat(QStringLiteral("Fails mid call"));
    QVERIFY(page);
    auto *view = Journey::transcript(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("run it")).isEmpty());
    QTemporaryDir gateDir;
    QVERIFY(gateDir.isValid());
    // A named pipe lets the test decide when the command goes on. It is made in each row but used
    // by the dropped one alone.
    FifoGate gate(gateDir.filePath(QStringLiteral("gate")));
    QVERIFY(gate.isOpen());
    // The command of the dropped row prints three lines and then blocks on the pipe until the test
    // lets it go. The others have a long output and a long sleep, so they would run far beyond the
    // test.
    const QString command = call == QLatin1String("dropped")
        ? QStringLiteral("seq 1 3; read line < ") + gate.path() + QStringLiteral("; echo after $line")
        : QStringLiteral("seq 1 300000; sleep 120");
    const QByteArray shell = exec(1, 2,
                                  shellApprovalArgs(command, QStringLiteral("Auto-review: shell command "
                                                                            "requires approval before running.")),
                                  QStringLiteral("s1"));
    // A question has its own place in the composer and no card, so it is looked for separately.
    const auto questionShown = [page] {
        auto *host = page->findChild<QWidget *>(QStringLiteral("askQuestionHost"));
        return host && host->isVisible();
    };
    if (call == QLatin1String("await")) {
        QVERIFY(m_journey.feed(stream, {dynamicCall(1, QStringLiteral("s1"), QStringLiteral("Await"),
                                                    {{"block_until_ms", 120000}})}));
    } else if (call == QLatin1String("task")) {
        // The child must be known to the row before the failure comes, or there would be nothing
        // yet that could be stopped with it.
        QVERIFY(m_journey.feed(stream, {taskCall(1, QStringLiteral("s1"), "List the repository", "List the files.")}));
        QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() > stream, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("s1")) >= 0
                                     && !ChatToolView::childTaskOf(
                                             view->itemAt(Journey::rowOfCall(page, QStringLiteral("s1"))).payload)
                                             .isEmpty(),
                                 10000);
    } else if (call == QLatin1String("question")) {
        QVERIFY(m_journey.feed(
            stream, {mcpExec(1, QStringLiteral("s1"), QStringLiteral("AskQuestion"), QStringLiteral("vorlex-local"),
                             QJsonDocument::fromJson(R"({"title":"Pick","questions":[{"id":"q1","prompt":"Colour?",
                                 "options":[{"id":"r","label":"Red"},{"id":"g","label":"Green"}]}]})")
                                 .object())}));
        QTRY_VERIFY_WITH_TIMEOUT(questionShown(), 20000);
    } else {
        QVERIFY(m_journey.feed(stream, {shell}));
        QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
        // In the ask row the card is left up, since the failure is to arrive while it waits.
        if (call != QLatin1String("ask"))
            QVERIFY(Journey::approve(page));
    }
    // Reads the view by reference and takes only a terminal that is shown within its row.
    const auto terminalText = [&view](int at) {
        QWidget *content = view->itemAt(at).content;
        auto *terminal = content ? content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal")) : nullptr;
        return terminal && terminal->isVisibleTo(content) ? terminal->toPlainText() : QString();
    };
    // Waits for plenty of output, so that the failure falls in the middle of a run that has
    // already shown something.
    if (call == QLatin1String("shell"))
        QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("s1")) >= 0
                                     && terminalText(Journey::rowOfCall(page, QStringLiteral("s1"))).size() > 1000,
                                 20000);
    if (call == QLatin1String("await") || call == QLatin1String("dropped"))
        QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("s1")) >= 0
                                     && view->isRunningAt(Journey::rowOfCall(page, QStringLiteral("s1"))),
                                 10000);
    if (call == QLatin1String("dropped")) {
        // The third line is the last before the command blocks, so from now on it waits at the
        // pipe.
        QTRY_VERIFY_WITH_TIMEOUT(terminalText(Journey::rowOfCall(page, QStringLiteral("s1"))).contains(QStringLiteral("\n3")),
                                 20000);
        // The spy is set up before the cut, because the line it waits for may be logged right
        // after it.
        QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
        // Cuts the connection without an error from the service. That is the difference from the
        // other rows: the turn is not refused, it has only lost its line.
        m_journey.service->server.streamCut(stream);
        // The command is let go only once the client took the cut in, while it ran.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(log.cbegin(), log.cend(),
                                             [](const QList<QVariant> &line) {
                                                 return line.at(1).toString().contains(
                                                     QStringLiteral("the next step opens a new turn"));
                                             }),
                                 10000);
        QVERIFY(page->isBusy());
        // The row still runs, as the loss of the stream has not touched the command.
        QVERIFY(view->isRunningAt(Journey::rowOfCall(page, QStringLiteral("s1"))));
        gate.release();
        // The result cannot go back on the old stream, so a new one is opened for it; that it
        // opens shows that the turn was taken up again.
        QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() > stream, 20000);
        QVERIFY(page->isBusy());
        QVERIFY(page->findChild<QWidget *>(QStringLiteral("chatTurnError")) == nullptr
                || !page->findChild<QWidget *>(QStringLiteral("chatTurnError"))->isVisible());
        const int row = Journey::rowOfCall(page, QStringLiteral("s1"));
        QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(row), 10000);
        // The text contains the word read from the pipe, so the command has really run to its end
        // and was not cancelled at the cut.
        QVERIFY2(terminalText(row).contains(QStringLiteral("after go")), qPrintable(terminalText(row).right(200)));
        // The turn is ended on the new stream, as the first no longer exists.
        QVERIFY(m_journey.endTurn(page, stream + 1, QStringLiteral("Carried on.")));
        QVERIFY(!page->isBusy());
        return;
    }

    QVERIFY(m_journey.service->send(stream, failedEnd("invalid_argument", "the service refused the turn")));
    m_journey.service->server.streamEnd(stream);
    // The page must come to rest without the command's two minutes of sleep or the wait's own time
    // being awaited.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    auto *error = page->findChild<QWidget *>(QStringLiteral("chatTurnError"));
    QTRY_VERIFY_WITH_TIMEOUT(error && error->isVisible(), 10000);
    QVERIFY2(view->turnErrorText().contains(QStringLiteral("the service refused the turn")),
             qPrintable(view->turnErrorText()));
    // Looks at all rows, not just that of the call, since thoughts or answers could be left
    // running as well.
    for (int i = 0; i < view->itemCount(); ++i) {
        // The error row's flag says a retry is offered.
        QVERIFY2(view->itemAt(i).kind == ChatTranscriptView::Error || !view->isRunningAt(i),
                 qPrintable(view->itemAt(i).name));
    }
    // Card, question and the id of the open ask must all be gone. One that was left could still be
    // answered for a turn that is over.
    QVERIFY(!Journey::cardShown(page));
    QVERIFY(!questionShown());
    QVERIFY(page->activeAskId().isEmpty());
    const int row = Journey::rowOfCall(page, QStringLiteral("s1"));
    // A Task says its state on a label of its own and not in the verb, so it is checked apart. For
    // the question no row is asked about.
    if (call == QLatin1String("task")) {
        auto *status = view->itemAt(row).content
            ? view->itemAt(row).content->findChild<QLabel *>(QStringLiteral("chatSubagentStatus"))
            : nullptr;
        QVERIFY(status);
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Stopped"), 10000);
    } else if (call != QLatin1String("question")) {
        QVERIFY(row >= 0);
        QCOMPARE(verbOf(page, row), QStringLiteral("Stopped"));
    }
    if (call == QLatin1String("ask"))
        QVERIFY(m_journey.shot(QStringLiteral("approval-failed")));
    if (call == QLatin1String("task")) {
        // The child's own stream is closed with it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_journey.service->server.streamOpen(stream + 1), 10000);
    }
    if (call == QLatin1String("shell")) {
        // Cancelled as Stop cancels it: its output up to the cut, and where the log is.
        const QString log = view->itemAt(row).payload.value(QStringLiteral("data")).toObject()
                                .value(QStringLiteral("output_file_path")).toString();
        QVERIFY(!log.isEmpty());
        // The text is taken from the row as the user sees it: the command and its first lines at
        // the top, the path of the log at the bottom.
        const QString text = terminalText(row);
        QVERIFY2(text.startsWith(QStringLiteral("$ ") + command + QStringLiteral("\n1\n2\n3\n")), qPrintable(text.left(200)));
        QVERIFY2(text.endsWith(QStringLiteral("\nFull output: ") + log), qPrintable(text.right(200)));
        view->ensureWidgetVisible(view->itemAt(row).content);
        QVERIFY(m_journey.shot(QStringLiteral("shell-failed-mid-output")));
    }
    // The next prompt runs as any.
    const int next = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("next one")).isEmpty());
    QVERIFY(m_journey.endTurn(page, next, QStringLiteral("Next done.")));
    QVERIFY(!page->isBusy());
}

void TestChatJourneys::failureMeetsTheUser_data()
{
    // The word says when the user acts. The names with before, after and first place the click
    // against the moment at which the failure is dealt with.
    QTest::addColumn<QString>("act");
    // The failure has reached the client; the click comes before the chat acts on it.
    QTest::newRow("failure lands, then Approve") << "approve-after";
    QTest::newRow("Approve, then the failure lands") << "approve-before";
    QTest::newRow("failure lands, then Stop") << "stop-after";
    // Stop ends the turn; the stream fails later.
    QTest::newRow("Stop, then a late failure") << "stop-first";
    QTest::newRow("failure while the tab is closed, reopened") << "tab-closed";
    QTest::newRow("failure, then Retry, reopened") << "retry";
}

// The service fails the turn at the moment the user answers the card, stops,
// has closed the tab or retries: the turn ends once, no row stays running,
// a command approved after the failure never runs, and the stored rows read
// as ended when the chat is opened again.
void TestChatJourneys::failureMeetsTheUser()
{
    QFETCH(QString, act);
    ChatPage *page = m_journey.openChat(QStringLiteral("Fails as the user acts"));
    QVERIFY(page);
    const QString id = page->conversationId();
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("run it")).isEmpty());
    // The command leaves a file in this folder when it starts, so the test can tell from outside
    // whether it ran. The folder goes with the test.
    QTemporaryDir markDir;
    QVERIFY(markDir.isValid());
    const QString marker = markDir.filePath(QStringLiteral("ran"));
    const QString command = QStringLiteral("touch ") + marker + QStringLiteral("; sleep 120");
    QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                         shellApprovalArgs(command, QStringLiteral("Auto-review: shell command "
                                                                                   "requires approval before running.")),
                                         QStringLiteral("s1"))}));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    auto *stop = page->findChild<QPushButton *>(QStringLiteral("chatStopButton"));
    QVERIFY(stop);
    // Takes the variable by reference, as page is set to another object when the chat is opened
    // again.
    const auto errorShown = [&page] {
        auto *error = page ? page->findChild<QWidget *>(QStringLiteral("chatTurnError")) : nullptr;
        return error && error->isVisible();
    };
    const auto noneRunning = [&page] {
        auto *view = Journey::transcript(page);
        for (int i = 0; i < view->itemCount(); ++i) {
            // The error row is passed over because its flag means that a retry is offered, not
            // that something is running.
            if (view->itemAt(i).kind != ChatTranscriptView::Error && view->isRunningAt(i))
                return false;
        }
        return true;
    };
    // A frame the client cannot read: it logs it, then fails the turn.
    const QByteArray broken("\x07\x00\x00\x00\x02hi", 7);
    // In these three cases the click has to meet the failure at an exact moment, so it is tied to
    // an event of the client instead of being made by the test in the usual order.
    const bool racing = act == QLatin1String("approve-after") || act == QLatin1String("approve-before")
        || act == QLatin1String("stop-after");
    if (racing) {
        // Notes each answer to an ask, whoever gave it. The order of the entries later shows
        // whether the click or the failure was first.
        QSignalSpy answered(app()->permissionEngine(), &PermissionEngine::askResolved);
        QPointer<ChatPage> guarded(page);
        // Shared with the slot, so that the click is made once even when several log lines match.
        auto clicked = std::make_shared<bool>(false);
        QMetaObject::Connection hook;
        // The log line about the frame is the moment wanted: the client has met the failure, but
        // the chat has not yet acted on it. The slot runs within that very call.
        hook = connect(AppLog::instance(), &AppLog::lineAppended, page, [&, guarded, clicked](const QString &, const QString &line) {
            if (*clicked || !line.contains(QStringLiteral("connect envelope")))
                return;
            *clicked = true;
            // Chooses the stop button or the card's main button and presses it only if it is still
            // shown, as a user could not press one that has gone.
            const auto click = [guarded, act] {
                if (!guarded)
                    return;
                QPushButton *button = act == QLatin1String("stop-after")
                    ? guarded->findChild<QPushButton *>(QStringLiteral("chatStopButton"))
                    : Journey::cardButton(guarded, "primaryButton");
                if (button && button->isVisible())
                    QTest::mouseClick(button, Qt::LeftButton);
            };
            // A direct call clicks while the failure is still being reported, thus before the chat
            // hears of it. A queued one runs once control is back in the event loop, when the
            // failure may already have been handled.
            if (act == QLatin1String("approve-before"))
                click();
            else
                QMetaObject::invokeMethod(guarded, click, Qt::QueuedConnection);
        });
        // The connection is cut when the block ends, because the lambda holds references to locals
        // that no longer exist after it.
        const auto unhook = qScopeGuard([hook] { disconnect(hook); });
        QVERIFY(m_journey.service->send(stream, broken));
        m_journey.service->server.streamEnd(stream);
        QTRY_VERIFY_WITH_TIMEOUT(*clicked, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
        // Clicked before the failure, the card took it as an Approve; after
        // it, the card was answered for the failure first.
        QVERIFY(!answered.isEmpty());
        if (act == QLatin1String("approve-before"))
            QVERIFY(answered.first().at(2).toBool());
        QTRY_VERIFY_WITH_TIMEOUT(noneRunning(), 10000);
        QVERIFY(!Journey::cardShown(page));
        QVERIFY(page->activeAskId().isEmpty());
        // After Stop the turn may have ended as the user wished it and not as a failure, so an
        // error row is not asked for in that case.
        if (act != QLatin1String("stop-after"))
            QTRY_VERIFY_WITH_TIMEOUT(errorShown(), 10000);
        if (act != QLatin1String("approve-before")) {
            // Let any spawned command have its moment; the turn's end was told already.
            QTRY_VERIFY_WITH_TIMEOUT(app()->agentSessions()->runningCount() == 0, 10000);
            // The essential point of the two cases with a late click: the button was pressed, and
            // yet nothing may have been run for a turn that had ended.
            QVERIFY2(!QFileInfo::exists(marker), "a command approved after its turn failed ran");
        }
        if (act == QLatin1String("approve-after"))
            QVERIFY(m_journey.shot(QStringLiteral("approved-after-failure")));
    } else {
        // The remaining cases need a command at work, so it is approved first, and its file shows
        // that it has started.
        QVERIFY(Journey::approve(page));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(Journey::rowOfCall(page, QStringLiteral("s1")) >= 0
                                     && Journey::transcript(page)->isRunningAt(Journey::rowOfCall(page, QStringLiteral("s1"))),
                                 10000);
        if (act == QLatin1String("stop-first")) {
            QTest::mouseClick(stop, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
            // The client may have closed the stream at Stop; if not, it fails late.
            if (m_journey.service->server.streamOpen(stream)) {
                QVERIFY(m_journey.service->send(stream, broken));
                m_journey.service->server.streamEnd(stream);
            }
            // Whoever closed the stream, the client at Stop or the service just now, it has to be
            // gone before the late failure can be judged.
            QTRY_VERIFY_WITH_TIMEOUT(!m_journey.service->server.streamOpen(stream), 10000);
            QVERIFY(noneRunning());
            // A failure that arrives after Stop belongs to a turn that is already over, and the
            // user must not be shown an error for it.
            QVERIFY(!errorShown());
        } else if (act == QLatin1String("tab-closed")) {
            // The tab's close keeps the page, hidden, while the turn goes on.
            m_journey.editor->hideAgentTab(id);
            QTRY_VERIFY_WITH_TIMEOUT(!page->isVisible(), 10000);
            QVERIFY(m_journey.service->send(stream, broken));
            m_journey.service->server.streamEnd(stream);
            // The page is hidden, so the end is read from the sessions and not from anything on
            // screen.
            QTRY_VERIFY_WITH_TIMEOUT(app()->agentSessions()->runningCount() == 0, 10000);
            QVERIFY(!m_journey.editor->openAgent(id).isEmpty());
            // The same object comes back: hiding the tab did not delete the page, and it has dealt
            // with the failure while nobody saw it.
            QCOMPARE(m_journey.editor->agentPage(id), page);
            QTRY_VERIFY_WITH_TIMEOUT(page->isVisible() && !page->isBusy() && errorShown(), 10000);
            QVERIFY(noneRunning());
            QVERIFY(!Journey::cardShown(page));
        } else {
            QVERIFY(m_journey.service->send(stream, broken));
            m_journey.service->server.streamEnd(stream);
            QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy() && errorShown(), 10000);
            auto *retry = page->findChild<QPushButton *>(QStringLiteral("chatTurnRetry"));
            QVERIFY(retry);
            // Read before the click, so that the stream of the retry can be told from the failed
            // one.
            const int again = m_journey.streams() + 1;
            QTest::mouseClick(retry, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= again && page->isBusy(), 10000);
            QVERIFY(m_journey.endTurn(page, again, QStringLiteral("Retried.")));
            // The error row belongs to the failed try and has to disappear once the retry has gone
            // through.
            QVERIFY(!errorShown());
        }
    }
    if (act == QLatin1String("tab-closed") || act == QLatin1String("retry")) {
        // Drawn again from the store: nothing running, no half result.
        if (page) {
            // Closed for good this time, unlike the hiding before; the guarded pointer shows when
            // the page has been deleted.
            QPointer<ChatPage> closed(page);
            m_journey.editor->closeAgentTab(id);
            QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), 10000);
        }
        QVERIFY(!m_journey.editor->openAgent(id).isEmpty());
        page = m_journey.editor->agentPage(id);
        QVERIFY(page);
        QTRY_VERIFY_WITH_TIMEOUT(page->isVisible() && page->historyRestored(), 10000);
        QVERIFY(noneRunning());
        const int row = Journey::rowOfCall(page, QStringLiteral("s1"));
        QVERIFY(row >= 0);
        // The command was at work when the turn failed, and the stored row must say that it was
        // stopped and not that it succeeded or still runs.
        QCOMPARE(verbOf(page, row), QStringLiteral("Stopped"));
        for (const ChatHistoryMessage &m : app()->agentSessions()->store().messages(id)) {
            // The flag in the store is looked at directly, because the page could have corrected a
            // row left as running when it drew it.
            if (m.role == QLatin1String("tool"))
                QVERIFY2(!m.extra.value(QStringLiteral("running")).toBool(), qPrintable(m.content.left(200)));
        }
        QVERIFY(m_journey.shot(QStringLiteral("reopened-after-failure-") + act));
        // Only here is the failure still the last word of its turn; in the other case the retry
        // has followed it.
        if (act == QLatin1String("tab-closed")) {
            // The stored failure reads as a line of its own.
            const QStringList lines = Journey::textsOf(page, ChatTranscriptView::System);
            QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                                 [](const QString &line) { return line.contains(QStringLiteral("Invalid Connect frame")); }),
                     qPrintable(lines.join(QLatin1Char('|'))));
        }
    }
    // The composer takes the next prompt.
    const int next = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("next one")).isEmpty());
    QVERIFY(m_journey.endTurn(page, next, QStringLiteral("Next done.")));
    QVERIFY(!page->isBusy());
    QVERIFY(!errorShown());
}
