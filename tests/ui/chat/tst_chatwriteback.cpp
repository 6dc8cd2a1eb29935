// Write-backs from checkpoints in the real window, on turns streamed by the
// stand-in model service: a file saved while the question about changed files
// is open, and a file whose page holds unsaved text, are the user's and stay;
// edit-and-resend through the row's own editor goes on to a new turn.

#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "core/permissions/permissionengine.h"
#include "core/workspace/ifilebackend.h"
#include "tests/support/chatjourney.h"
#include "ui/chrome/sidepanel.h"
#include "ui/editor/codeeditorview.h"
#include "ui/git/sourcecontrolwidget.h"
#include "ui/editor/fileeditorwidget.h"

#include <QAtomicInt>
#include <QLabel>
#include <QSemaphore>
#include <QSignalSpy>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QThread>
#include <QToolButton>
#include <QScopeGuard>

using namespace ChatJourney;
using namespace ModelServiceTest;

namespace {
// Every way the user takes a file back to an earlier text.
const char *const kWriteBacks[] = {"restore before the message", "revert all", "edit and resend",
                                   "undo all in the review strip", "reject story.txt in source control"};
} // namespace

class TestChatWriteBack final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void agentChangeBeforeSourceControlIsShown();
    void savedWhileAsked_data();
    void savedWhileAsked();
    void savedInTheGap_data();
    void savedInTheGap();
    void unsavedPageIsAHandEdit_data();
    void unsavedPageIsAHandEdit();
    void typedWhileWrittenBack_data();
    void typedWhileWrittenBack();
    void editAndResendThroughTheRow_data();
    void editAndResendThroughTheRow();

private:
    // One turn that writes story.txt ("twice") and other.txt ("other new").
    QString writingTurn(ChatPage *page);
    // Starts `action` on the page for the turn `task`.
    void start(ChatPage *page, const QString &action, const QString &task);
    FileEditorWidget *pageOf(const QString &path) const;
    // The Revert of `path`'s row in Source Control's "Agent changes".
    void clickSourceControlRevert(const QString &path);

    Journey m_journey;
};

void TestChatWriteBack::initTestCase()
{
    m_journey.start();
    QVERIFY(m_journey.ok());
}

void TestChatWriteBack::cleanupTestCase()
{
    m_journey.stop();
}

void TestChatWriteBack::init()
{
    Journey::prepareTest();
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    writeFile(m_journey.ws("story.txt"), "once\n");
    writeFile(m_journey.ws("other.txt"), "other old\n");
}

void TestChatWriteBack::cleanup()
{
    QVERIFY(Journey::endTurns());
    app()->permissionEngine()->revoke(QStringLiteral("fs.write"));
    // Pages left with unsaved text must not ask at the next test.
    for (FileEditorWidget *editor : m_journey.editor->findChildren<FileEditorWidget *>())
        editor->setDirty(false);
}

QString TestChatWriteBack::writingTurn(ChatPage *page)
{
    const int stream = m_journey.streams() + 1;
    const QString task = m_journey.send(page, QStringLiteral("write the story"));
    if (task.isEmpty())
        return {};
    const int results = m_journey.execResults();
    if (!m_journey.feed(stream, {exec(1, 3, writeArgs(QStringLiteral("story.txt"), QStringLiteral("twice\n")),
                                      QStringLiteral("w1")),
                                 exec(2, 3, writeArgs(QStringLiteral("other.txt"), QStringLiteral("other new\n")),
                                      QStringLiteral("w2"))})
        || !m_journey.waitExecResults(results + 2) || !m_journey.endTurn(page, stream))
        return {};
    return readAll(m_journey.ws("story.txt")) == "twice\n" ? task : QString();
}

void TestChatWriteBack::start(ChatPage *page, const QString &action, const QString &task)
{
    if (action == QLatin1String("restore before the message"))
        emit Journey::transcript(page)->restoreCheckpointRequested(task);
    else if (action == QLatin1String("revert all"))
        page->revertAllConversationChanges();
    else if (action == QLatin1String("undo all in the review strip"))
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("chatReviewUndoAll")), Qt::LeftButton);
    else if (action == QLatin1String("reject story.txt in source control"))
        clickSourceControlRevert(m_journey.ws("story.txt"));
    else
        emit Journey::transcript(page)->editUserMessageRequested(task, QStringLiteral("write it again"));
}

void TestChatWriteBack::clickSourceControlRevert(const QString &path)
{
    auto *side = m_journey.window->findChild<SidePanel *>();
    side->setActivity(AppSettings::Activity::SourceControl);
    SourceControlWidget *scm = side->sourceControl();
    QToolButton *revert = nullptr;
    // Missing, the question never comes and the caller's wait fails.
    (void)QTest::qWaitFor(
        [&] {
            if (!scm->currentSnapshot().isRepo)
                return false;
            for (QWidget *row : scm->findChildren<QWidget *>(QStringLiteral("scmFileRow"))) {
                if (!row->toolTip().contains(QFileInfo(path).fileName()))
                    continue;
                for (QToolButton *button : row->findChildren<QToolButton *>()) {
                    if (button->toolTip() == QLatin1String("Revert"))
                        revert = button;
                }
            }
            return revert != nullptr;
        },
        20000);
    if (revert)
        QTest::mouseClick(revert, Qt::LeftButton);
}

FileEditorWidget *TestChatWriteBack::pageOf(const QString &path) const
{
    for (FileEditorWidget *editor : m_journey.editor->findChildren<FileEditorWidget *>()) {
        if (editor->path() == path)
            return editor;
    }
    return nullptr;
}

// The agent changes files while Source Control was never shown: once shown,
// its "Agent changes" list holds them, and its Revert puts the file back.
void TestChatWriteBack::agentChangeBeforeSourceControlIsShown()
{
    auto *side = m_journey.window->findChild<SidePanel *>();
    QVERIFY(side);
    QVERIFY(!side->sourceControl());
    ChatPage *page = m_journey.openChat(QStringLiteral("Before the panel"));
    QVERIFY(page);
    QVERIFY(!writingTurn(page).isEmpty());
    QVERIFY(!side->sourceControl());

    side->setActivity(AppSettings::Activity::SourceControl);
    SourceControlWidget *scm = side->sourceControl();
    QVERIFY(scm);
    const auto listed = [scm](const QString &path) {
        for (const FileChangeRecord &record : scm->agentChanges()) {
            if (record.absolutePath == path)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(listed(m_journey.ws("story.txt")) && listed(m_journey.ws("other.txt")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(scm->currentSnapshot().isRepo, 20000);
    // Pictured before the button is looked up: settling may build the rows anew.
    QVERIFY(m_journey.shot(QStringLiteral("agent-changes-before-the-panel")));
    QToolButton *revert = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (QWidget *row : scm->findChildren<QWidget *>(QStringLiteral("scmFileRow"))) {
                if (!row->toolTip().contains(QStringLiteral("story.txt")))
                    continue;
                for (QToolButton *button : row->findChildren<QToolButton *>()) {
                    if (button->toolTip() == QLatin1String("Revert"))
                        revert = button;
                }
            }
            return revert != nullptr;
        }(),
        10000);
    revert->click();
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_journey.ws("story.txt")), QByteArray("once\n"), 10000);
    // The reject's result comes back from the pool after its write.
    QTRY_VERIFY_WITH_TIMEOUT(!listed(m_journey.ws("story.txt")), 10000);
    QVERIFY(listed(m_journey.ws("other.txt")));
    side->setActivity(AppSettings::Activity::Explorer);
}

void TestChatWriteBack::savedWhileAsked_data()
{
    QTest::addColumn<QString>("action");
    for (const char *action : {"restore before the message", "revert all", "edit and resend"})
        QTest::addRow("%s, saved while asked, then Keep Mine", action) << action;
}

// other.txt is edited by hand, so the question lists it; story.txt still holds
// the agent's text when the question is put, and the user saves it while the
// question is open. Keep Mine keeps both: the write looks at the file again.
void TestChatWriteBack::savedWhileAsked()
{
    QFETCH(QString, action);
    ChatPage *page = m_journey.openChat(QStringLiteral("Saved while asked"));
    QVERIFY(page);
    const QString task = writingTurn(page);
    QVERIFY(!task.isEmpty());
    writeFile(m_journey.ws("other.txt"), "other mine\n");

    QStringList listed;
    ModalAnswer answering([&](QMessageBox *box) {
        if (box->objectName() == QLatin1String("chatRestoreConflictDialog")) {
            listed << box->text();
            writeFile(m_journey.ws("story.txt"), "saved while asked\n");
            box->findChild<QPushButton *>(QStringLiteral("restoreKeepMine"))->click();
        } else {
            box->button(QMessageBox::Yes)->click();
        }
    });
    const int resent = m_journey.streams() + 1;
    start(page, action, task);
    QTRY_VERIFY_WITH_TIMEOUT(listed.size() == 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    QVERIFY2(listed.first().contains(QStringLiteral("\u2022 other.txt"))
                 && !listed.first().contains(QStringLiteral("story.txt")),
             qPrintable(listed.first()));
    QCOMPARE(readAll(m_journey.ws("other.txt")), QByteArray("other mine\n"));
    QCOMPARE(readAll(m_journey.ws("story.txt")), QByteArray("saved while asked\n"));
    const QStringList shown = Journey::textsOf(page, ChatTranscriptView::System);
    QVERIFY2(shown.contains(QStringLiteral("  = kept your story.txt (changed while you were asked)")),
             qPrintable(shown.join('\n')));
    QVERIFY2(shown.filter(QStringLiteral("failed")).isEmpty(), qPrintable(shown.join('\n')));
    if (action == QLatin1String("edit and resend")) {
        QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= resent, 20000);
        QVERIFY(m_journey.endTurn(page, resent));
    }
}

void TestChatWriteBack::savedInTheGap_data()
{
    QTest::addColumn<QString>("action");
    for (const char *action : kWriteBacks)
        QTest::addRow("%s, saved between the check and the write", action) << action;
}

// story.txt still holds the agent's text when the write-back looks at it; the
// user's save lands after that look, before the write commits. The commit's
// own look sees it, and the save stays.
void TestChatWriteBack::savedInTheGap()
{
    QFETCH(QString, action);
    ChatPage *page = m_journey.openChat(QStringLiteral("Saved in the gap"));
    QVERIFY(page);
    const QString task = writingTurn(page);
    QVERIFY(!task.isEmpty());
    const QString story = m_journey.ws("story.txt");
    QAtomicInt saves = 0;
    // Every write-back's disk work runs on the pool, never on the GUI thread.
    QAtomicInt onGuiThread = 0;
    IFileBackend::setWriteBackGapForTests([&](const QString &path) {
        if (QThread::currentThread() == qApp->thread())
            onGuiThread.storeRelease(1);
        if (QFileInfo(path).fileName() == QLatin1String("story.txt") && saves.fetchAndAddOrdered(1) == 0)
            writeFile(story, "saved in the gap\n");
    });
    const auto reset = qScopeGuard([] { IFileBackend::setWriteBackGapForTests({}); });
    ModalAnswer answering([&](QMessageBox *box) {
        if (QAbstractButton *yes = box->button(QMessageBox::Yes))
            yes->click();
        else if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
    const int resent = m_journey.streams() + 1;
    start(page, action, task);
    QTRY_VERIFY_WITH_TIMEOUT(saves.loadAcquire() >= 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    const bool restore = !action.contains(QLatin1String("undo all")) && !action.contains(QLatin1String("source"));
    if (restore) {
        QTRY_VERIFY_WITH_TIMEOUT(Journey::textsOf(page, ChatTranscriptView::System)
                                     .contains(QStringLiteral("  = kept your story.txt (changed while you were asked)")),
                                 10000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(answering.texts().join('\n').contains(QStringLiteral("changed after the agent's edit")),
                                 10000);
    }
    QCOMPARE(readAll(story), QByteArray("saved in the gap\n"));
    if (!action.contains(QLatin1String("source control")))
        QTRY_COMPARE_WITH_TIMEOUT(readAll(m_journey.ws("other.txt")), QByteArray("other old\n"), 10000);
    QCOMPARE(onGuiThread.loadAcquire(), 0);
    if (action == QLatin1String("edit and resend")) {
        QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= resent, 20000);
        QVERIFY(m_journey.endTurn(page, resent));
    }
}

void TestChatWriteBack::unsavedPageIsAHandEdit_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("answer");
    for (const char *action : kWriteBacks) {
        QTest::addRow("%s, unsaved text kept", action) << action << "restoreKeepMine";
        QTest::addRow("%s, the checkpoint's text taken", action) << action << "restoreTakeCheckpoint";
    }
}

// story.txt holds the agent's text on disk, but its open page holds a line the
// user typed and did not save: the question lists it. Kept, the disk and the
// page stay as they are; taken, the file comes back and the page shows it.
void TestChatWriteBack::unsavedPageIsAHandEdit()
{
    QFETCH(QString, action);
    QFETCH(QString, answer);
    ChatPage *page = m_journey.openChat(QStringLiteral("Unsaved page"));
    QVERIFY(page);
    const QString task = writingTurn(page);
    QVERIFY(!task.isEmpty());
    const QString story = m_journey.ws("story.txt");
    m_journey.editor->openFile(story);
    QTRY_VERIFY_WITH_TIMEOUT(pageOf(story) && pageOf(story)->documentText() == QLatin1String("twice\n"), 10000);
    FileEditorWidget *editor = pageOf(story);
    QTextCursor cursor(editor->view()->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("typed, not saved\n"));
    QTRY_VERIFY_WITH_TIMEOUT(editor->isDirty(), 10000);
    m_journey.editor->openAgent(page->conversationId());

    QStringList listed;
    ModalAnswer answering([&](QMessageBox *box) {
        if (box->objectName() == QLatin1String("chatRestoreConflictDialog")) {
            listed << box->text();
            box->findChild<QPushButton *>(answer)->click();
        } else {
            box->button(QMessageBox::Yes)->click();
        }
    });
    const int resent = m_journey.streams() + 1;
    start(page, action, task);
    QTRY_VERIFY_WITH_TIMEOUT(listed.size() == 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    QVERIFY2(listed.first().contains(QStringLiteral("\u2022 story.txt")), qPrintable(listed.first()));
    if (!action.contains(QLatin1String("source control")))
        QTRY_COMPARE_WITH_TIMEOUT(readAll(m_journey.ws("other.txt")), QByteArray("other old\n"), 10000);
    if (answer == QLatin1String("restoreKeepMine")) {
        QCOMPARE(readAll(story), QByteArray("twice\n"));
        QVERIFY(editor->isDirty());
        QCOMPARE(editor->documentText(), QStringLiteral("twice\ntyped, not saved\n"));
    } else {
        // Source Control's reject writes on the pool and answers later.
        QTRY_COMPARE_WITH_TIMEOUT(readAll(story), QByteArray("once\n"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(editor->documentText(), QStringLiteral("once\n"), 10000);
        QVERIFY(!editor->isDirty());
    }
    if (action == QLatin1String("edit and resend")) {
        QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= resent, 20000);
        QVERIFY(m_journey.endTurn(page, resent));
    }
}

void TestChatWriteBack::typedWhileWrittenBack_data()
{
    QTest::addColumn<QString>("action");
    for (const char *action : kWriteBacks)
        QTest::addRow("%s, typed while the earlier text is written", action) << action;
}

// The user gives up story.txt's unsaved text for the earlier text, then types
// into its page while the write runs on the pool. The write comes back to a
// page that no longer holds what the user gave up: it keeps the new text,
// unsaved, and tells of the file on disk.
void TestChatWriteBack::typedWhileWrittenBack()
{
    QFETCH(QString, action);
    ChatPage *page = m_journey.openChat(QStringLiteral("Typed while written back"));
    QVERIFY(page);
    const QString task = writingTurn(page);
    QVERIFY(!task.isEmpty());
    const QString story = m_journey.ws("story.txt");
    m_journey.editor->openFile(story);
    QTRY_VERIFY_WITH_TIMEOUT(pageOf(story) && pageOf(story)->documentText() == QLatin1String("twice\n"), 10000);
    FileEditorWidget *editor = pageOf(story);
    QTextCursor cursor(editor->view()->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("given up\n"));
    QTRY_VERIFY_WITH_TIMEOUT(editor->isDirty(), 10000);
    m_journey.editor->openAgent(page->conversationId());

    // The pool's write of story.txt waits between its looks until the user has typed.
    QAtomicInt held = 0;
    QSemaphore typed;
    IFileBackend::setWriteBackGapForTests([&](const QString &path) {
        if (QFileInfo(path).fileName() == QLatin1String("story.txt") && held.fetchAndAddOrdered(1) == 0)
            (void)typed.tryAcquire(1, 20000);
    });
    const auto reset = qScopeGuard([&] {
        typed.release();
        IFileBackend::setWriteBackGapForTests({});
    });
    ModalAnswer answering([&](QMessageBox *box) {
        if (box->objectName() == QLatin1String("chatRestoreConflictDialog"))
            box->findChild<QPushButton *>(QStringLiteral("restoreTakeCheckpoint"))->click();
        else if (QAbstractButton *yes = box->button(QMessageBox::Yes))
            yes->click();
        else if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
    });
    QSignalSpy fromChat(page, &ChatPage::fileRestored);
    QSignalSpy fromSourceControl(m_journey.window->findChild<SidePanel *>(), &SidePanel::scmFileRestored);
    const int resent = m_journey.streams() + 1;
    start(page, action, task);
    QTRY_VERIFY_WITH_TIMEOUT(held.loadAcquire() >= 1, 20000);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("typed while written\n"));
    const QString mine = QStringLiteral("twice\ngiven up\ntyped while written\n");
    QCOMPARE(editor->documentText(), mine);
    typed.release();

    QTRY_COMPARE_WITH_TIMEOUT(readAll(story), QByteArray("once\n"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(fromChat.size() + fromSourceControl.size() >= 1, 10000);
    QCOMPARE(editor->documentText(), mine);
    auto *bar = editor->findChild<QLabel *>(QStringLiteral("diskChangedLabel"));
    QVERIFY(bar);
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisibleTo(editor), 10000);
    m_journey.editor->openFile(story);
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), 10000);
    QVERIFY(m_journey.shot(QStringLiteral("typed-while-written-back")));
    QCOMPARE(editor->documentText(), mine);
    QVERIFY(editor->isDirty());
    QTRY_VERIFY_WITH_TIMEOUT(!page->restoreRunning(), 10000);
    if (action == QLatin1String("edit and resend")) {
        QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= resent, 20000);
        QVERIFY(m_journey.endTurn(page, resent));
    }
}

void TestChatWriteBack::editAndResendThroughTheRow_data()
{
    // Rows of the transcript's list grow it: one of these counts makes the
    // line the edit adds move every row (caught under AddressSanitizer).
    QTest::addColumn<int>("lines");
    for (int lines = 0; lines < 8; ++lines)
        QTest::addRow("%d lines below the turn", lines) << lines;
}

// The user row's own editor: Edit, new words, Send. The files come back, the
// conversation is rewound and the new words go out as a new turn.
void TestChatWriteBack::editAndResendThroughTheRow()
{
    QFETCH(int, lines);
    ChatPage *page = m_journey.openChat(QStringLiteral("Edit through the row"));
    QVERIFY(page);
    const QString task = writingTurn(page);
    QVERIFY(!task.isEmpty());
    ChatTranscriptView *view = Journey::transcript(page);
    for (int i = 0; i < lines; ++i)
        view->appendSystem(QStringLiteral("a note"));
    int row = -1;
    for (int i = 0; i < view->itemCount(); ++i)
        row = view->itemAt(i).kind == ChatTranscriptView::User && view->itemAt(i).taskId == task ? i : row;
    QVERIFY(row >= 0);
    QWidget *content = view->itemAt(row).content;
    QVERIFY(content);
    auto *edit = content->findChild<QToolButton *>(QStringLiteral("chatUserEditBtn"));
    QVERIFY(edit);
    edit->click();
    QPlainTextEdit *box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = content->findChild<QPlainTextEdit *>(QStringLiteral("chatUserEdit")))
                                 && box->isVisible(),
                             10000);
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("write it once more"));
    auto *send = content->findChild<QToolButton *>(QStringLiteral("chatUserSendEdit"));
    QVERIFY(send);
    ModalAnswer answering([](QMessageBox *question) { question->button(QMessageBox::Yes)->click(); });
    const int resent = m_journey.streams() + 1;
    send->click();
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= resent, 20000);
    QCOMPARE(readAll(m_journey.ws("story.txt")), QByteArray("once\n"));
    const QStringList shown = Journey::textsOf(page, ChatTranscriptView::System);
    QVERIFY2(!shown.contains(QStringLiteral("• could not rewind conversation")), qPrintable(shown.join('\n')));
    const QList<ChatHistoryMessage> messages = app()->agentSessions()->store().messages(page->conversationId());
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().content, QStringLiteral("write it once more"));
    QCOMPARE(messages.last().taskId, page->activeTaskId());
    QVERIFY(m_journey.endTurn(page, resent));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatWriteBack)
#include "tst_chatwriteback.moc"
