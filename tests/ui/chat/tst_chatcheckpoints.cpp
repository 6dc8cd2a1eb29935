// Checkpoints on the chat page with the real checkpoint store: turns on the
// stand-in model service whose file tool calls are captured per turn, then
// undo, revert, restore before a message, edit-and-resend and fork.

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/chat/conversationstore.h"
#include "tests/support/guiticker.h"
#include "tests/support/heldcheckpointfile.h"
#include "tests/support/heldstatbackend.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/theme/thememanager.h"
#include "tests/ui/chat/chatpagerig.h"
#include "tests/support/modalanswer.h"
#include "ui/transcript/chattranscriptview.h"

#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include <unistd.h>

using namespace ChatRig;

namespace {

// A file tool call made by the running turn of `task`.
bool toolCall(const QString &name, QJsonObject args, const QString &conversation, const QString &task)
{
    // The two ids travel twice, in the options and as arguments with a leading underscore, so that
    // the call counts as work of that turn. The arguments are taken by value, so the caller's
    // object stays as it was. A refused call is logged with its error and comes back as false,
    // which the callers check.
    ToolInvokeOptions options;
    options.conversationId = conversation;
    options.taskId = task;
    args.insert(QStringLiteral("_conversation_id"), conversation);
    args.insert(QStringLiteral("_task_id"), task);
    const ToolResult r = app()->toolRegistry()->invoke(name, args, options);
    if (!r.ok)
        qWarning() << name << r.errorMessage;
    return r.ok;
}

// Writes as the agent, through the tool registry. Tests use writeFile instead for contents that
// belong to no turn, such as the text before a turn or what the user types afterwards.
bool writeAs(const QString &path, const QString &content, const QString &conversation, const QString &task)
{
    return toolCall(QStringLiteral("fs.write"), {{QStringLiteral("path"), path}, {QStringLiteral("content"), content}},
                    conversation, task);
}

// Gathers just the system rows, in transcript order, which is where the page reports on restores.
// Callers that want only the newest reports remember the size beforehand and take the rest with
// mid().
QStringList lines(ChatPage *page)
{
    auto *transcript = page->findChild<ChatTranscriptView *>();
    QStringList out;
    for (int i = 0; i < transcript->itemCount(); ++i) {
        if (transcript->roleAt(i) == QLatin1String("system"))
            out << transcript->textAt(i);
    }
    return out;
}

// Answers every question with `button`, recording each.
ModalAnswer *answering(QMessageBox::StandardButton button, QObject *parent)
{
    // NoButton stands for "whatever the dialog has as its default", which lets a test prove what
    // the default does without naming it. The other values press that very button.
    auto *answer = new ModalAnswer([button](QMessageBox *box) {
        if (button == QMessageBox::NoButton)
            box->defaultButton()->click();
        else
            box->button(button)->click();
    });
    // The parent owns the answerer, so it goes on answering until the parent, here the page, is
    // destroyed or the test deletes it. Two live answerers would both react to the same dialog.
    answer->setParent(parent);
    return answer;
}

} // namespace

// All tests share one running program and one workspace, while init gives each test, and each data
// row, a conversation and file contents of its own. Most tests take the same path: turn() makes
// the agent change files, an answerer stands by for the question, the page is asked to restore,
// and the test waits for restoreRunning() to fall before it reads the files and the system rows.
class TestChatCheckpoints final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void nothingToRestore();
    void checkpointsReadOffTheGuiThread_data();
    void checkpointsReadOffTheGuiThread();
    void undoGivesTheBytesBack();
    void restoredFilesCheckedOffTheGuiThread();
    void revertAllDefaultsToNo();
    void questionsDefaultToCancel_data();
    void questionsDefaultToCancel();
    void restoreClearsTheReviewStrip();
    void restoreBeforeAMessage();
    void unwritableFileFailsTheReport();
    void editAndResendRewinds();
    void editTruncatesAndRebinds();
    void declinedEditEndsTheInlineEdit();
    void editStopsWhenItsRestoreFailed();
    void oneRestoreAtATime();
    void forkEmitsTheNewConversation_data();
    void forkEmitsTheNewConversation();
    void pictures();

private:
    // One turn of the page on the stand-in: `edit` runs while it is open.
    QString turn(ChatPage *page, const QString &prompt, const std::function<void(const QString &task)> &edit);

    // Declared before the rig, so it is destroyed after it and the workspace folder outlives what
    // works in it.
    QTemporaryDir m_dir;
    Rig m_rig;
    // Replaced by init before each test and each data row, so no checkpoint of an earlier run
    // belongs to it.
    QString m_conversation;
};

void TestChatCheckpoints::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The canonical path matters because tests compare whole paths with those the page announces.
    // Where the temporary folder is reached through a link, the two spellings would differ though
    // the file is the same.
    const QString root = QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/ws");
    QVERIFY(QDir().mkpath(root));
    m_rig.start(root);
    // Granted up front for the session, so that the file tool calls of the tests need no
    // permission answer while a turn is open.
    for (const char *id : {"fs.read", "fs.write"})
        app()->permissionEngine()->grant(QLatin1String(id), QStringLiteral("session"));
}

void TestChatCheckpoints::cleanupTestCase()
{
    m_rig.stop();
}

void TestChatCheckpoints::init()
{
    m_conversation = app()->agentSessions()->create(QStringLiteral("Checkpoints"));
    QVERIFY(!m_conversation.isEmpty());
    // Writes have to reach the disk during the turn: the tests read the files right after it, and
    // a restore needs a change to take back.
    app()->settings()->setAgentAutoApplyWrites(true);
    // Each file starts with its own name in its text, for example "a.txt before", so a restore
    // that mixed up two files would show. The word "before" is also what one test replaces through
    // a tool.
    for (const char *name : {"a.txt", "b.txt", "c.txt"})
        writeFile(m_rig.ws(QLatin1String(name)), QByteArray(name) + " before\n");
    // The undo test creates this file and expects it to be reported as deleted, which needs it to
    // be absent at the start. If it is not there, the failed removal does not matter.
    QFile::remove(m_rig.ws("new.txt"));
}

void TestChatCheckpoints::cleanup()
{
    // A test that failed halfway may leave its turn open; cancelling keeps it from running into
    // the next test.
    app()->agentSessions()->cancelAllRunning();
    // Two tests put a folder in the place of y.txt. Left there, it would stop the next test from
    // writing a plain file of that name. When there is no such folder the call does nothing.
    QDir(m_rig.ws("y.txt")).removeRecursively();
}

// Sends the prompt, runs `edit` with the new task's id, ends the stream and waits for the page to
// be idle. An empty result means that the turn did not start or did not end in time, so callers
// check it before they rely on what the turn did.
QString TestChatCheckpoints::turn(ChatPage *page, const QString &prompt,
                                  const std::function<void(const QString &)> &edit)
{
    // Taken before the send, because the send opens the stream: with two streams so far, this
    // turn's is number 3.
    const int stream = m_rig.streams() + 1;
    const QString task = m_rig.send(page, prompt);
    if (task.isEmpty())
        return {};
    // The edit has to run between the send and the end of the turn, since its tool calls carry the
    // id of a turn that is still open.
    edit(task);
    m_rig.endTurn(stream, task);
    bool idle = false;
    // The QTRY macros leave the function around them with a bare return, which a function that
    // returns a QString cannot have. Inside the lambda they leave just the lambda, and `idle`
    // stays false on a timeout.
    [&] {
        QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
        idle = true;
    }();
    return idle ? task : QString();
}

void TestChatCheckpoints::nothingToRestore()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    // Ready to say Yes though no question is expected: one asked by mistake would be answered and
    // counted, not left open to block the test.
    auto *answer = answering(QMessageBox::Yes, page.get());
    page->undoLastAgentTurn();
    page->revertAllConversationChanges();
    page->restoreCheckpointForTask(QStringLiteral("no-such-task"));
    // The checkpoints may still be read on the pool: each answers when they are.
    QTRY_COMPARE_WITH_TIMEOUT(lines(page.get()).size(), 3, 10000);
    QCOMPARE(answer->count(), 0);
    // Sorted, because the three reports may arrive in another order than the calls were made.
    QStringList shown = lines(page.get());
    shown.sort();
    QCOMPARE(shown, (QStringList{QStringLiteral("• no agent file changes to revert"),
                                 QStringLiteral("• no checkpoint to restore"),
                                 QStringLiteral("• no checkpoint to restore for this message")}));
}

void TestChatCheckpoints::checkpointsReadOffTheGuiThread_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("question");
    QTest::newRow("undo the latest turn") << "undo" << "Restore files to the state before the latest agent changes?";
    QTest::newRow("revert all agent changes") << "revert" << "Revert all file changes made by the agent";
    QTest::newRow("restore before a message") << "message" << "Restore files to their state before this message?";
    // The empty question marks the row without a dialog. Opening the menu asks nothing; what it
    // waits for is the two actions becoming enabled.
    QTest::newRow("the overflow menu's restore actions") << "menu" << "";
}

void TestChatCheckpoints::checkpointsReadOffTheGuiThread()
{
    QFETCH(QString, action);
    QFETCH(QString, question);
    // A conversation of its own, with its checkpoint file held before the page exists, so the page
    // cannot have read the file earlier.
    const QString id = app()->agentSessions()->create(QStringLiteral("Held checkpoints"));
    QVERIFY(!id.isEmpty());
    HeldCheckpointFile held(id);
    QVERIFY(held.made());
    auto page = m_rig.newPage(id);
    QVERIFY(page);
    // No, so the row ends at the question: what is tested is the reading before it, and no file
    // gets restored.
    auto *answer = answering(QMessageBox::No, page.get());
    QMenu *menu = page->findChild<QToolButton *>(QStringLiteral("chatOverflowButton"))->findChild<QMenu *>();
    QVERIFY(menu);
    // Looks at the two restore actions alone and returns those that are enabled, in menu order;
    // the menu's other entries play no part.
    const auto enabled = [menu] {
        QStringList out;
        for (QAction *item : menu->actions()) {
            if (item->isEnabled()
                && (item->text() == QLatin1String("Restore Checkpoint")
                    || item->text() == QLatin1String("Revert all agent changes")))
                out << item->text();
        }
        return out;
    };
    // Started before the action, so its ticks show that the event loop turns while the read is
    // held. A read on this thread would keep the call below from returning.
    const GuiTicker ticker;
    if (action == QLatin1String("undo"))
        page->undoLastAgentTurn();
    else if (action == QLatin1String("revert"))
        page->revertAllConversationChanges();
    else if (action == QLatin1String("message"))
        page->restoreCheckpointForTask(held.taskId());
    else
        emit menu->aboutToShow();
    // The call is back while the file is still held, and the GUI thread runs on.
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= 5, 10000);
    // With the file still held, nothing may have been decided yet: no question asked, and neither
    // restore action offered.
    QCOMPARE(answer->count(), 0);
    QCOMPARE(enabled(), QStringList{});
    // From here the read can finish. The question, or the enabled menu entries, must follow
    // without a second call by the user.
    held.release();
    if (question.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(enabled(), (QStringList{"Restore Checkpoint", "Revert all agent changes"}), 10000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(answer->count(), 1, 10000);
        QVERIFY2(answer->texts().first().startsWith(question), qPrintable(answer->texts().first()));
    }
    QVERIFY(!page->restoreRunning());
}

void TestChatCheckpoints::undoGivesTheBytesBack()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    // Covers the three kinds of change in one turn: files overwritten, one edited in part, and one
    // that did not exist. The undo has to treat the last differently, by deleting it.
    const QString task = turn(page.get(), QStringLiteral("edit three, create one"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
        QVERIFY(toolCall(QStringLiteral("fs.replace_text"),
                         {{QStringLiteral("path"), QStringLiteral("b.txt")},
                          {QStringLiteral("old_text"), QStringLiteral("before")},
                          {QStringLiteral("new_text"), QStringLiteral("after")}},
                         m_conversation, t));
        QVERIFY(writeAs(QStringLiteral("c.txt"), QStringLiteral("C\n"), m_conversation, t));
        QVERIFY(writeAs(QStringLiteral("new.txt"), QStringLiteral("new\n"), m_conversation, t));
    });
    QVERIFY(!task.isEmpty());
    // Proves that the turn really changed the file; otherwise finding the old text after the undo
    // would mean nothing.
    QCOMPARE(readAll(m_rig.ws("b.txt")), QByteArray("b.txt after\n"));
    QSignalSpy applied(page.get(), &ChatPage::fileRestored);
    auto *answer = answering(QMessageBox::Yes, page.get());
    // Earlier system rows are skipped by this count, so the checks on position and number below
    // see just what the undo reported.
    const int before = int(lines(page.get()).size());
    page->undoLastAgentTurn();
    QCOMPARE(answer->count(), 1);
    QCOMPARE(answer->texts().first(),
             QStringLiteral("Restore files to the state before the latest agent changes?\n\nConversation history will "
                            "be kept. This does not use Git."));
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    const QStringList shown = lines(page.get()).mid(before);
    QCOMPARE(shown.value(0), QStringLiteral("• restoring files…"));
    QCOMPARE(shown.value(1), QStringLiteral("• restored checkpoint (4 file(s))"));
    // Six rows: the start, the result and one for each of the four files.
    QCOMPARE(shown.size(), 6);
    QVERIFY(shown.contains(QStringLiteral("  \u21A9 new.txt (deleted)")));
    QVERIFY(shown.contains(QStringLiteral("  \u21A9 a.txt")));
    for (const char *name : {"a.txt", "b.txt", "c.txt"})
        QCOMPARE(readAll(m_rig.ws(QLatin1String(name))), QByteArray(name) + " before\n");
    QVERIFY(!QFile::exists(m_rig.ws("new.txt")));
    // The signal comes once for each file, the deleted one included, and may come after
    // restoreRunning() has fallen, hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 4, 10000);
    QStringList announced;
    for (const QList<QVariant> &args : applied)
        announced << args.first().toString();
    // The order in which the files are announced is not part of the rule, so the list is sorted
    // before it is compared.
    announced.sort();
    QCOMPARE(announced, (QStringList{m_rig.ws("a.txt"), m_rig.ws("b.txt"), m_rig.ws("c.txt"), m_rig.ws("new.txt")}));
    // The stored conversation keeps its history.
    QVERIFY(app()->agentSessions()->store().findUserMessageIndexByTaskId(m_conversation, task) >= 0);
}

void TestChatCheckpoints::restoredFilesCheckedOffTheGuiThread()
{
    QVERIFY(QDir().mkpath(m_rig.ws("held")));
    writeFile(m_rig.ws("held/r.txt"), "r before\n");
    auto *backend = new HeldStatBackend;
    // Released at once, so its checks do not wait; this test wants just the backend's record of
    // the threads that asked.
    backend->release();
    app()->workspaceService()->setFileBackend(backend);
    // Puts the local backend back even when a failed check leaves the test early, so later tests
    // do not run on this one. Declared before the page, the guard acts after the page is gone.
    auto restore = qScopeGuard([] { app()->workspaceService()->restoreLocalFileBackend(); });
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    const QString task = turn(page.get(), QStringLiteral("change r"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("held/r.txt"), QStringLiteral("R\n"), m_conversation, t));
    });
    QVERIFY(!task.isEmpty());
    QSignalSpy applied(page.get(), &ChatPage::fileRestored);
    auto *answer = answering(QMessageBox::Yes, page.get());
    // Checks made during the turn are left out: entries from this index on belong to the undo.
    const qsizetype before = backend->threads().size();
    page->undoLastAgentTurn();
    QTRY_COMPARE_WITH_TIMEOUT(answer->count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, 10000);
    QCOMPARE(applied.first().first().toString(), m_rig.ws("held/r.txt"));
    QCOMPARE(readAll(m_rig.ws("held/r.txt")), QByteArray("r before\n"));
    // Restoring and announcing the file checked it, never on the GUI thread.
    const QList<QThread *> checked = backend->threads().mid(before);
    // An empty list would pass the next check as well, so there must be at least one recorded
    // call.
    QVERIFY(!checked.isEmpty());
    QVERIFY(!checked.contains(QThread::currentThread()));
}

void TestChatCheckpoints::revertAllDefaultsToNo()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!turn(page.get(), QStringLiteral("edit"), [&](const QString &t) {
                 QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
             }).isEmpty());
    // Presses whatever the default is. The file still holding the agent's text afterwards shows
    // that the default declines.
    auto *answer = answering(QMessageBox::NoButton, page.get());
    page->revertAllConversationChanges();
    QCOMPARE(answer->count(), 1);
    QVERIFY(answer->texts().first().startsWith(QStringLiteral("Revert all file changes made by the agent")));
    QCOMPARE(readAll(m_rig.ws("a.txt")), QByteArray("A\n"));
    // Removed before the second question, or it would press the default there while the new
    // answerer presses Yes.
    delete answer;
    // Yes reverts every turn of the conversation.
    auto *yes = answering(QMessageBox::Yes, page.get());
    page->revertAllConversationChanges();
    QCOMPARE(yes->count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    QVERIFY(lines(page.get()).contains(QStringLiteral("• reverted all agent changes (1 file(s))")));
    QCOMPARE(readAll(m_rig.ws("a.txt")), QByteArray("a.txt before\n"));
}

// `accept` is the label expected on the Yes button. It differs by action: the two restores say
// "Restore", the revert "Revert" and the edit "Continue".
void TestChatCheckpoints::questionsDefaultToCancel_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("accept");
    QTest::newRow("restore the latest turn") << "undo" << "Restore";
    QTest::newRow("revert all changes") << "revert" << "Revert";
    QTest::newRow("restore before a message") << "message" << "Restore";
    QTest::newRow("edit a message") << "edit" << "Continue";
}

// Every question before files are written back names its action and has
// Cancel as the default: Return changes nothing.
void TestChatCheckpoints::questionsDefaultToCancel()
{
    QFETCH(QString, action);
    QFETCH(QString, accept);
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    const QString task = turn(page.get(), QStringLiteral("edit"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
    });
    QVERIFY(!task.isEmpty());
    QStringList seen;
    ModalAnswer answer([&seen](QMessageBox *box) {
        // Three entries for each dialog, so comparing the whole list below also shows that just
        // one dialog came up.
        seen << box->objectName() << box->button(QMessageBox::Yes)->text() << box->button(QMessageBox::No)->text();
        QVERIFY(box->defaultButton() == box->button(QMessageBox::No));
        QVERIFY(box->escapeButton() == box->button(QMessageBox::No));
        // Uses the key and not a click on a button, so the answer goes the way it does for a user
        // who just presses Return.
        QTest::keyClick(box, Qt::Key_Return);
    });
    if (action == QLatin1String("undo"))
        page->undoLastAgentTurn();
    else if (action == QLatin1String("revert"))
        page->revertAllConversationChanges();
    else if (action == QLatin1String("message"))
        page->restoreCheckpointForTask(task);
    else
        page->editUserMessageAndResend(task, QStringLiteral("again"));
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 10000);
    QCOMPARE(seen, (QStringList{QStringLiteral("chatConfirmDialog"), accept, QStringLiteral("Cancel")}));
    QVERIFY(!page->restoreRunning());
    QCOMPARE(readAll(m_rig.ws("a.txt")), QByteArray("A\n"));
    // The edit row would start a new turn if it were accepted; an idle page shows that declining
    // sent nothing.
    QVERIFY(!page->isBusy());
}

// The restore undid what the review strip listed: the strip lets the files
// go, so a later Undo All cannot write over what the user typed since; and
// the old record itself no longer undoes over it.
void TestChatCheckpoints::restoreClearsTheReviewStrip()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!turn(page.get(), QStringLiteral("edit"), [&](const QString &t) {
                 QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
             }).isEmpty());
    QCOMPARE(page->reviewChanges().size(), 1);
    // Copied while the strip still lists it, since the restore empties the list. The copy is used
    // below to try the undo that the strip no longer offers.
    const FileChangeRecord record = page->reviewChanges().first();
    QSignalSpy restored(page.get(), &ChatPage::fileRestored);
    QSignalSpy opened(page.get(), &ChatPage::fileAppliedRequested);
    auto *answer = answering(QMessageBox::Yes, page.get());
    page->undoLastAgentTurn();
    QCOMPARE(answer->count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(restored.size(), 1, 10000);
    QCOMPARE(readAll(m_rig.ws("a.txt")), QByteArray("a.txt before\n"));
    QVERIFY(page->reviewChanges().isEmpty());
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("chatReviewStrip"))->isHidden());
    // Stands for the user's own typing after the restore. The file now holds neither the agent's
    // text nor the text from before the turn.
    writeFile(m_rig.ws("a.txt"), "typed since\n");
    QString error;
    // The rejection has to report failure and also leave the file alone; the next line checks the
    // second half.
    QVERIFY(!AgentChangeReview::reject(record, &error));
    QCOMPARE(readAll(m_rig.ws("a.txt")), QByteArray("typed since\n"));
    // A restore reloads what is open and opens nothing; the chat stays.
    QCOMPARE(opened.size(), 0);
}

void TestChatCheckpoints::restoreBeforeAMessage()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    // a.txt goes from its first text to "A1" and then "A2", while b.txt changes in the second turn
    // alone. Going back before the first message must undo both turns: undoing just the latest
    // would leave "A1" in a.txt.
    const QString first = turn(page.get(), QStringLiteral("one"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A1\n"), m_conversation, t));
    });
    const QString second = turn(page.get(), QStringLiteral("two"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A2\n"), m_conversation, t));
        QVERIFY(writeAs(QStringLiteral("b.txt"), QStringLiteral("B2\n"), m_conversation, t));
    });
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    auto *answer = answering(QMessageBox::Yes, page.get());
    // Sent as the transcript's signal, not as a call on the page, so the connection between the
    // two is tested as well.
    emit page->findChild<ChatTranscriptView *>()->restoreCheckpointRequested(first);
    QCOMPARE(answer->count(), 1);
    QVERIFY2(answer->texts().first().contains(QStringLiteral("(2 turn(s) in the chain)")),
             qPrintable(answer->texts().first()));
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    // Two files, not three: a.txt was changed in both turns and counts once.
    QVERIFY(lines(page.get()).contains(QStringLiteral("• restored checkpoint chain (2 file(s), 2 turn(s))")));
    QCOMPARE(readAll(m_rig.ws("a.txt")), QByteArray("a.txt before\n"));
    QCOMPARE(readAll(m_rig.ws("b.txt")), QByteArray("b.txt before\n"));
}

// A restore goes on past a file it cannot put back; the page must say it failed.
void TestChatCheckpoints::unwritableFileFailsTheReport()
{
    // init does not write this file, so the test creates it before the turn; the checkpoint then
    // has an old text to give back.
    writeFile(m_rig.ws("y.txt"), "y before\n");
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!turn(page.get(), QStringLiteral("edit two"), [&](const QString &t) {
                 QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
                 QVERIFY(writeAs(QStringLiteral("y.txt"), QStringLiteral("Y\n"), m_conversation, t));
             }).isEmpty());
    // A folder in the file's place cannot be written over, not even by root.
    QVERIFY(QFile::remove(m_rig.ws("y.txt")));
    // The folder inside keeps y.txt from being empty, so it cannot be replaced as an empty folder
    // could.
    QVERIFY(QDir().mkpath(m_rig.ws("y.txt/inner")));
    auto *answer = answering(QMessageBox::Yes, page.get());
    page->undoLastAgentTurn();
    QCOMPARE(answer->count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    const QStringList shown = lines(page.get());
    // The search leaves out the file count, so a success report for any number of files fails the
    // test, even one for a.txt alone.
    QVERIFY(!shown.filter(QStringLiteral("• restored checkpoint")).size());
    QCOMPARE(shown.filter(QStringLiteral("• restore failed: ")).size(), 1);
    // One failure does not roll back the rest: a.txt has its old text again although the restore
    // as a whole is reported as failed.
    QCOMPARE(readAll(m_rig.ws("a.txt")), QByteArray("a.txt before\n"));
}

void TestChatCheckpoints::editAndResendRewinds()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    const QString first = turn(page.get(), QStringLiteral("first words"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
    });
    // A later turn without file changes, so that the edit of the first message has messages after
    // it to cut away.
    QVERIFY(!turn(page.get(), QStringLiteral("second words"), [](const QString &) {}).isEmpty());
    ConversationStore &store = app()->agentSessions()->store();
    // Each turn leaves a user message and an answer, so two turns make at least four rows.
    QVERIFY(store.messages(m_conversation).size() >= 4);
    auto *answer = answering(QMessageBox::Yes, page.get());
    const int stream = m_rig.streams() + 1;
    // The blanks around the new words are there to be trimmed: the prompt and the stored message
    // below hold "new words" without them.
    emit page->findChild<ChatTranscriptView *>()->editUserMessageRequested(first, QStringLiteral("  new words  "));
    QCOMPARE(answer->count(), 1);
    QVERIFY(answer->texts().first().startsWith(QStringLiteral("Editing this message will restore files")));
    // Waits for both, as the new turn starts only after the restore, and its id is read on the
    // next line.
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && !page->activeTaskId().isEmpty(), 10000);
    const QString resent = page->activeTaskId();
    QCOMPARE(m_rig.promptOf(resent), QStringLiteral("new words"));
    QCOMPARE(readAll(m_rig.ws("a.txt")), QByteArray("a.txt before\n"));
    // The stored conversation ends at the edited message, bound to the new turn.
    const QList<ChatHistoryMessage> messages = store.messages(m_conversation);
    QCOMPARE(messages.last().role, QStringLiteral("user"));
    QCOMPARE(messages.last().content, QStringLiteral("new words"));
    QCOMPARE(messages.last().taskId, resent);
    // -1 means not found: the edited message belongs to the new task, and the old id must lead
    // nowhere.
    QCOMPARE(store.findUserMessageIndexByTaskId(m_conversation, first), -1);
    // So does the transcript: one user row, with the new words.
    auto *transcript = page->findChild<ChatTranscriptView *>();
    int users = 0;
    // Each comparison adds 0 or 1, so the sum is the number of user rows. The second message's row
    // has to be gone and the first one's must not be doubled.
    for (int i = 0; i < transcript->itemCount(); ++i)
        users += transcript->roleAt(i) == QLatin1String("user");
    QCOMPARE(users, 1);
    // This turn was started by the page and not by the rig's send, so the test waits for its
    // stream to open before it ends it.
    QVERIFY(m_rig.waitForStream(stream));
    m_rig.endTurn(stream, resent);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

void TestChatCheckpoints::editTruncatesAndRebinds()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    // A row that the stored conversation does not hold: a rebuilt transcript
    // would lose it, a cut after the later message keeps it.
    const QString first = turn(page.get(), QStringLiteral("first words"), [&](const QString &) {
        // Added while the first turn is open, so the card lies between the two user rows, in the
        // part that an edit of the second message has to leave alone.
        transcript->appendToolCard(QStringLiteral("Read"),
                                   {{QStringLiteral("tool_call_id"), QStringLiteral("call-keep")},
                                    {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("path"), "a.txt"}}}},
                                   true);
    });
    QVERIFY(!first.isEmpty());
    const QString second = turn(page.get(), QStringLiteral("second words"), [](const QString &) {});
    QVERIFY(!second.isEmpty());
    // Stands after the edited message and must vanish with everything else that follows it.
    transcript->appendSystem(QStringLiteral("a later note"));
    // Worked out afresh on each call, because rows are removed and added between the checks and an
    // old list would point at the wrong ones.
    const auto userRows = [transcript] {
        QList<int> rows;
        for (int i = 0; i < transcript->itemCount(); ++i) {
            if (transcript->roleAt(i) == QLatin1String("user"))
                rows << i;
        }
        return rows;
    };
    QCOMPARE(userRows().size(), 2);
    const int secondRow = userRows().at(1);
    QVERIFY(secondRow < transcript->itemCount() - 1);
    // Stays -1 if no row carries the call's id, which the check below the loop catches. It also
    // makes sure that the card lies above the second message.
    int keptRow = -1;
    for (int i = 0; i < transcript->itemCount(); ++i)
        keptRow = transcript->toolCallIdAt(i) == QLatin1String("call-keep") ? i : keptRow;
    QVERIFY(keptRow >= 0 && keptRow < secondRow);

    auto *answer = answering(QMessageBox::Yes, page.get());
    const int stream = m_rig.streams() + 1;
    emit transcript->editUserMessageRequested(second, QStringLiteral("second again"));
    // Neither turn wrote a file through a tool, yet the edit still asks once before it cuts the
    // conversation.
    QCOMPARE(answer->count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && !page->activeTaskId().isEmpty(), 10000);
    const QString resent = page->activeTaskId();
    QVERIFY(resent != second);
    // Everything up to the edited message stays as it was, in place.
    QCOMPARE(transcript->toolCallIdAt(keptRow), QStringLiteral("call-keep"));
    QCOMPARE(userRows().size(), 2);
    // The same index as before the edit shows that no row above it was added or lost.
    QCOMPARE(userRows().at(1), secondRow);
    QCOMPARE(transcript->taskIdAt(userRows().at(0)), first);
    QCOMPARE(transcript->textAt(userRows().at(0)), QStringLiteral("first words"));
    // The edited message shows its new words and belongs to the new turn.
    QCOMPARE(transcript->textAt(secondRow), QStringLiteral("second again"));
    QCOMPARE(transcript->taskIdAt(secondRow), resent);
    // What followed it is gone.
    QVERIFY(!lines(page.get()).contains(QStringLiteral("a later note")));
    // Rows of the new turn may already be here, but no assistant row can be rightful: the new
    // stream has not answered yet, so one would be left over from the old turn.
    for (int i = secondRow + 1; i < transcript->itemCount(); ++i)
        QVERIFY2(transcript->roleAt(i) != QLatin1String("assistant"), qPrintable(transcript->textAt(i)));
    QVERIFY(m_rig.waitForStream(stream));
    m_rig.endTurn(stream, resent);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

void TestChatCheckpoints::declinedEditEndsTheInlineEdit()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    const QString first = turn(page.get(), QStringLiteral("first words"), [](const QString &) {});
    QVERIFY(!first.isEmpty());
    auto *transcript = page->findChild<ChatTranscriptView *>();
    int row = -1;
    // Stops at the first row that carries the task's id, which is the user's message; `row`
    // remains -1 if there is none.
    for (int i = 0; i < transcript->itemCount() && row < 0; ++i)
        row = transcript->taskIdAt(i) == first ? i : -1;
    QVERIFY(row >= 0);
    QVERIFY(transcript->itemAt(row).content);
    auto *edit = transcript->itemAt(row).content->findChild<QToolButton *>(QStringLiteral("chatUserEditBtn"));
    QVERIFY(edit);
    // Opens the inline editor through the row's own button, so that there is an open edit for the
    // refusal to close.
    edit->click();
    QCOMPARE(transcript->editingIndex(), row);
    const int messages = int(app()->agentSessions()->store().messages(m_conversation).size());
    auto *answer = answering(QMessageBox::No, page.get());
    page->editUserMessageAndResend(first, QStringLiteral("other words"));
    QCOMPARE(answer->count(), 1);
    // -1 means that no row is being edited. Declining must close the editor and not just skip the
    // resend.
    QCOMPARE(transcript->editingIndex(), -1);
    QVERIFY(!page->isBusy());
    QCOMPARE(transcript->textAt(row), QStringLiteral("first words"));
    QCOMPARE(int(app()->agentSessions()->store().messages(m_conversation).size()), messages);
}

void TestChatCheckpoints::editStopsWhenItsRestoreFailed()
{
    writeFile(m_rig.ws("y.txt"), "y before\n");
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    // y.txt will fail to restore and a.txt could succeed, so the restore is a partial one. Even
    // that has to stop the edit.
    const QString first = turn(page.get(), QStringLiteral("first words"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("y.txt"), QStringLiteral("Y\n"), m_conversation, t));
        QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
    });
    QVERIFY(!first.isEmpty());
    QVERIFY(QFile::remove(m_rig.ws("y.txt")));
    QVERIFY(QDir().mkpath(m_rig.ws("y.txt/inner")));
    // Kept with the task count to show that nothing moved: the edit may cut the conversation and
    // start a turn only after its restore has succeeded.
    const QList<ChatHistoryMessage> before = app()->agentSessions()->store().messages(m_conversation);
    const int tasks = int(app()->taskManager()->listTasks(1000).size());
    auto *answer = answering(QMessageBox::Yes, page.get());
    page->editUserMessageAndResend(first, QStringLiteral("other words"));
    QCOMPARE(answer->count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    QVERIFY(!page->isBusy());
    QCOMPARE(lines(page.get()).filter(QStringLiteral("• restore failed: ")).size(), 1);
    const QList<ChatHistoryMessage> after = app()->agentSessions()->store().messages(m_conversation);
    QCOMPARE(after.size(), before.size());
    QCOMPARE(after.first().content, QStringLiteral("first words"));
    // The same number of tasks as before means that no new turn was created, not even one that
    // ended at once.
    QCOMPARE(int(app()->taskManager()->listTasks(1000).size()), tasks);
}

void TestChatCheckpoints::oneRestoreAtATime()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    const QString first = turn(page.get(), QStringLiteral("first words"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
    });
    QVERIFY(!first.isEmpty());
    const int tasks = int(app()->taskManager()->listTasks(1000).size());
    auto *answer = answering(QMessageBox::Yes, page.get());
    // The question is answered inside this call, which returns with the restore under way. No
    // event loop runs before the calls below, so its result cannot arrive between them.
    page->undoLastAgentTurn();
    QCOMPARE(answer->count(), 1);
    // The first restore's result has not come back: the others are refused.
    QVERIFY(page->restoreRunning());
    // All four ways into a restore are tried while one runs. Each must be refused with a line of
    // its own and without a question, which is why the answer count stays at 1.
    page->undoLastAgentTurn();
    page->revertAllConversationChanges();
    page->restoreCheckpointForTask(first);
    page->editUserMessageAndResend(first, QStringLiteral("again"));
    QCOMPARE(answer->count(), 1);
    QCOMPARE(lines(page.get()).filter(QStringLiteral("• a restore is already running")).size(), 4);
    QVERIFY(!page->isBusy());
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    // Checked after the running restore has ended, so a refused edit that had merely been put off
    // would show up as a new task.
    QCOMPARE(int(app()->taskManager()->listTasks(1000).size()), tasks);
    QCOMPARE(lines(page.get()).filter(QStringLiteral("• restored checkpoint (1 file(s))")).size(), 1);
}

void TestChatCheckpoints::forkEmitsTheNewConversation_data()
{
    // `from` picks one of the two turns by index, and `copied` is the number of messages the new
    // conversation should hold.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("copied");
    // The stored order is user, answer, user, answer. A fork from the first message takes it with
    // its answer, 2 rows, and stops before the second prompt; from the last message it takes all
    // 4.
    QTest::newRow("from the first message stops before the second") << 0 << 2;
    QTest::newRow("from the last message copies everything") << 1 << 4;
}

void TestChatCheckpoints::forkEmitsTheNewConversation()
{
    QFETCH(int, from);
    QFETCH(int, copied);
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QStringList tasks;
    tasks << turn(page.get(), QStringLiteral("one"), [](const QString &) {});
    tasks << turn(page.get(), QStringLiteral("two"), [](const QString &) {});
    // turn() returns an empty string when it fails, so one such entry means that a turn is missing
    // and the counts below would be wrong.
    QVERIFY(!tasks.contains(QString()));
    ConversationStore &store = app()->agentSessions()->store();
    QCOMPARE(int(store.messages(m_conversation).size()), 4);
    QSignalSpy forked(page.get(), &ChatPage::conversationForked);
    emit page->findChild<ChatTranscriptView *>()->forkFromUserMessageRequested(tasks.at(from));
    QCOMPARE(forked.size(), 1);
    const QString id = forked.first().first().toString();
    QVERIFY(!id.isEmpty() && id != m_conversation);
    QCOMPARE(int(store.messages(id).size()), copied);
    // An unknown task id must not create a conversation: the signal count stays at 1 and the page
    // says why.
    page->forkFromUserMessage(QStringLiteral("unknown"));
    QCOMPARE(forked.size(), 1);
    QCOMPARE(lines(page.get()).last(), QStringLiteral("• cannot fork from this message"));
}

// Each question of this page, pictured while it is open; the last right to left.
void TestChatCheckpoints::pictures()
{
    auto page = m_rig.newPage(m_conversation, 560);
    QVERIFY(page);
    const QString task = turn(page.get(), QStringLiteral("edit"), [&](const QString &t) {
        QVERIFY(writeAs(QStringLiteral("a.txt"), QStringLiteral("A\n"), m_conversation, t));
    });
    QVERIFY(!task.isEmpty());
    // The theme as the program applies it at start: its sheet and its style.
    app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    QString name;
    // One answerer serves all the pictures. It holds `name` by reference, so the name has to be
    // set before each call that opens a dialog, or a picture would overwrite the one before.
    ModalAnswer answer([&name](QMessageBox *box) {
        QVERIFY(TestShots::save(box, QStringLiteral("chat"), name));
        // Always No, so the agent's change stays in place and the same turn can be asked about
        // again and again.
        box->button(QMessageBox::No)->click();
    });
    name = QStringLiteral("question-restore-checkpoint");
    page->undoLastAgentTurn();
    name = QStringLiteral("question-revert-all");
    page->revertAllConversationChanges();
    name = QStringLiteral("question-restore-before-message");
    page->restoreCheckpointForTask(task);
    name = QStringLiteral("question-edit-message");
    page->editUserMessageAndResend(task, QStringLiteral("again"));
    // A right-to-left language turns the dialog's layout round. It is set back to English before
    // the dark pictures, which are meant to match the light ones.
    app()->settings()->setLanguage(QStringLiteral("fa_IR"));
    name = QStringLiteral("question-edit-message-rtl");
    page->editUserMessageAndResend(task, QStringLiteral("again"));
    app()->settings()->setLanguage(QStringLiteral("en"));
    // The same questions in the dark theme, their signs in its colours.
    app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    name = QStringLiteral("question-restore-checkpoint-dark");
    page->undoLastAgentTurn();
    name = QStringLiteral("question-restore-before-message-dark");
    page->restoreCheckpointForTask(task);
    // Four questions in the light theme, one right to left and two in the dark theme make 7; a
    // smaller count means that a question did not appear.
    QCOMPARE(answer.count(), 7);
    QVERIFY(!page->isBusy());
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatCheckpoints)
#include "tst_chatcheckpoints.moc"
