// Pictures of the chat as users see it: each journey's key states in the
// real window, streamed by the stand-in model service, in light and dark,
// English and Persian, narrow and wide. Each state is reached and waited
// for before its picture; the checks here are on layout faults a picture
// shows (rows wider than the column, text under the scroll bar).

#include "core/permissions/permissionengine.h"
#include "tests/support/chatjourney.h"
#include "ui/transcript/chattoolviewmodel.h"

#include <QJsonArray>
#include <QScrollArea>
#include <QScrollBar>

using namespace ChatJourney;
using namespace ModelServiceTest;

// Drives one real window through six short chats for each data row and stops at seven states to
// photograph them. Each picture is taken twice, light then dark, so the four rows of language and
// width give 56 pictures when all pass. The window and the model service behind m_journey start
// once and serve all rows, so stream and result counts keep growing, and the steps work from
// counts read just before they act. Within a row the chats run in a fixed order, and the id of the
// open one passes from step to step.
class TestChatPictures final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void journeyPictures_data();
    void journeyPictures();

private:
    // The state's pictures in both themes, after checking that no row of
    // the page runs past its column.
    void pictures(ChatPage *page, const QString &state);
    ChatPage *chat(const QString &title);

    Journey m_journey;
    // Tail of the picture names for the current data row, such as "-fa-380"; it keeps the rows
    // from sharing picture names.
    QString m_suffix;
    // Conversation id of the chat opened last, empty when there is none. It is kept across data
    // rows, so a row's first chat closes the last one of the row before.
    QString m_open;
    bool m_persian = false;
};

void TestChatPictures::initTestCase()
{
    m_journey.start();
    QVERIFY(m_journey.ok());
}

void TestChatPictures::cleanupTestCase()
{
    Journey::usePersian(false);
    m_journey.stop();
}

void TestChatPictures::init()
{
    Journey::prepareTest();
}

void TestChatPictures::cleanup()
{
    // A row that stopped at a failed check can leave a turn running, so turns are ended here
    // before the next row begins.
    QVERIFY(Journey::endTurns());
    // The last journey grants this for the session, and the window outlives the row. Left in
    // place, it could let the next row's first edit through without the approval card that journey
    // needs.
    app()->permissionEngine()->revoke(QStringLiteral("fs.write"));
    Journey::usePersian(false);
}

// The state before's tab closes first: one chat in the window at a time,
// as the pictures show it, and no pile of pages to restyle at each theme.
ChatPage *TestChatPictures::chat(const QString &title)
{
    if (!m_open.isEmpty())
        m_journey.editor->closeAgentTab(m_open);
    ChatPage *page = m_journey.openChat(title);
    // A page that failed to open clears the id, so the next call has nothing to close. QVERIFY
    // cannot be used in a function that returns a value, so callers check the pointer themselves.
    m_open = page ? page->conversationId() : QString();
    return page;
}

void TestChatPictures::pictures(ChatPage *page, const QString &state)
{
    auto *view = Journey::transcript(page);
    QTRY_VERIFY_WITH_TIMEOUT(view->isVisible(), 10000);
    TestShots::settle();
    // Every row keeps inside the viewport, clear of the scroll bar.
    const int room = view->viewport()->width();
    for (int i = 0; i < view->itemCount(); ++i) {
        const ChatTranscriptView::Item &item = view->itemAt(i);
        // Rows without a shown widget have no place on screen to measure.
        if (!item.holder || !item.holder->isVisible())
            continue;
        // The holder's corner is mapped into viewport coordinates, because its own position is
        // relative to its parent and could not be compared with the viewport's width.
        const QRect box(item.holder->mapTo(view->viewport(), QPoint(0, 0)), item.holder->size());
        // QRect::right() is left + width - 1, hence the strict comparison. With a room of 360, a
        // row 360 wide at 0 ends at 359 and passes, while one of 361 ends at 360 and fails.
        QVERIFY2(box.left() >= 0 && box.right() < room,
                 qPrintable(QStringLiteral("%1: row %2 (kind %3) spans %4..%5 of %6")
                                .arg(state)
                                .arg(i)
                                .arg(int(item.kind))
                                .arg(box.left())
                                .arg(box.right())
                                .arg(room)));
    }
    // For the edit state in English at 1200 px this gives "edit-en-1200", and the dark picture
    // adds "-dark".
    const QString name = state + m_suffix;

    QVERIFY(m_journey.shot(name, ThemeManager::ResolvedTheme::Light, QStringLiteral("journeys/matrix")));
    QVERIFY(m_journey.shot(name + QStringLiteral("-dark"), ThemeManager::ResolvedTheme::Dark,
                           QStringLiteral("journeys/matrix")));
}

void TestChatPictures::journeyPictures_data()
{
    QTest::addColumn<bool>("persian");
    QTest::addColumn<int>("width");
    QTest::newRow("English, 1200 px") << false << 1200;
    QTest::newRow("English, 380 px") << false << 380;
    QTest::newRow("Persian, 1200 px") << true << 1200;
    QTest::newRow("Persian, 380 px") << true << 380;
}

void TestChatPictures::journeyPictures()
{
    QFETCH(bool, persian);
    QFETCH(int, width);
    m_persian = persian;
    m_suffix = QStringLiteral("-%1-%2").arg(persian ? "fa" : "en").arg(width);
    Journey::usePersian(persian);
    QVERIFY(m_journey.resizeTo(width));
    // Picks the text by the row's language, so messages and answers match the direction of the
    // interface. Both go through fromUtf8 because the Persian literals are not ASCII.
    const auto say = [persian](const char *english, const char *farsi) {
        return persian ? QString::fromUtf8(farsi) : QString::fromUtf8(english);
    };

    // An edit approved on its card: the change card in the transcript, a
    // code card in the answer and the review strip above the composer.
    writeFile(m_journey.ws("src.txt"), "alpha\nbeta\n");
    ChatPage *page = chat(QStringLiteral("Edit"));
    QVERIFY(page);
    // The number the next stream will get, read before the send that opens it: with 4 streams so
    // far, the turn is fed on 5. Read after the send, it could point one too far.
    int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, say("rename beta in src.txt", "نام beta را در src.txt عوض کن")).isEmpty());
    // The baseline for the wait below; it must be taken before the call is fed, or a quick result
    // would already be counted in it.
    int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {exec(1, 47, strReplaceArgs(QStringLiteral("src.txt"), QStringLiteral("beta"),
                                                               QStringLiteral("gamma")),
                                         QStringLiteral("e1"))}));
    QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::reviewShown(page), 10000);
    QVERIFY(m_journey.endTurn(page, stream,
                              say("Renamed it:\n\n```cpp\nint gamma = compute(alpha, beta) + 1; // the new name\n```\n",
                                  "نامش را عوض کردم:\n\n```cpp\nint gamma = compute(alpha, beta) + 1; // the new "
                                  "name\n```\n")));
    pictures(page, QStringLiteral("edit"));
    // Keeping the change closes the review, and the strip must be gone before the next chat opens.
    QVERIFY(Journey::keepAll(page));
    QTRY_VERIFY_WITH_TIMEOUT(!Journey::reviewShown(page), 10000);

    // A shell command the automatic review held back: its card, then its
    // output row.
    page = chat(QStringLiteral("Shell"));
    QVERIFY(page);
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, say("list the files", "فایل‌ها را فهرست کن")).isEmpty());
    results = m_journey.execResults();
    // The suffix gives each data row its own file name, such as listing-en-1200.txt. The parts are
    // joined with &&, so the echoed words appear only if the earlier commands succeeded.
    const QString command = QStringLiteral("touch listing%1.txt && ls -1 && echo listed-the-files").arg(m_suffix);
    QVERIFY(m_journey.feed(stream, {exec(1, 2,
                                         shellApprovalArgs(command, QStringLiteral("Auto-review: shell command requires "
                                                                                   "approval before running.")),
                                         QStringLiteral("s1"))}));
    QTRY_VERIFY_WITH_TIMEOUT(Journey::cardShown(page), 20000);
    // Taken while the command still waits for its answer; approving first would lose the card.
    pictures(page, QStringLiteral("shell-approval"));
    QVERIFY(Journey::approve(page));
    QVERIFY(m_journey.waitExecResults(results + 1));
    int row = Journey::rowOfCall(page, QStringLiteral("s1"));
    QVERIFY(row >= 0);
    // The result reaching the service does not prove that the row has drawn the output, so the
    // text is waited for separately.
    QTRY_VERIFY_WITH_TIMEOUT(Journey::transcript(page)->shellOutputAt(row).contains(QStringLiteral("listed-the-files")),
                             10000);
    QVERIFY(m_journey.endTurn(page, stream));
    pictures(page, QStringLiteral("shell-output"));

    // To-dos through the dynamic call: the strip and the row.
    page = chat(QStringLiteral("Todos"));
    QVERIFY(page);
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, say("plan the work", "کار را برنامه‌ریزی کن")).isEmpty());
    results = m_journey.execResults();
    QJsonArray items;
    int id = 0;
    // One item in each of three statuses, so a single picture shows them all; the ids come out as
    // "1", "2" and "3".
    for (const auto &[content, status] : QList<std::pair<QString, const char *>>{
             {say("Read the parser", "خواندن تجزیه‌گر"), "completed"},
             {say("Fix the off-by-one", "رفع خطای یکی کمتر"), "in_progress"},
             {say("Add a test", "افزودن آزمون"), "pending"}})
        items.append(QJsonObject{{"id", QString::number(++id)}, {"content", content}, {"status", status}});
    QVERIFY(m_journey.feed(stream, {dynamicCall(1, QStringLiteral("t1"), QStringLiteral("TodoWrite"),
                                                {{"todos", items}, {"merge", false}})}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatTodoStrip"))->isVisible(), 10000);
    row = Journey::rowOfCall(page, QStringLiteral("t1"));
    QVERIFY(row >= 0);
    // The call's row must have finished, though the turn itself stays open until after the
    // picture.
    QTRY_VERIFY_WITH_TIMEOUT(!Journey::transcript(page)->isRunningAt(row), 10000);
    // The list stands open while the turn works on it.
    pictures(page, QStringLiteral("todos"));
    QVERIFY(m_journey.endTurn(page, stream));

    // A sub-agent at work: its row with the child's progress.
    page = chat(QStringLiteral("Parent"));
    QVERIFY(page);
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, say("delegate the listing", "فهرست‌گیری را واگذار کن")).isEmpty());
    results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {dynamicCall(1, QStringLiteral("k1"), QStringLiteral("Task"),
                                                {{"description", say("List the repository", "فهرست مخزن")},
                                                 {"prompt", "List the files of the repository and report."},
                                                 {"subagent_type", "generalPurpose"}})}));
    // The Task call makes the app open a second stream for the child, numbered right after the
    // parent's: parent 7, child 8. The parent's stream stays open meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream + 1, 20000);
    const int child = stream + 1;
    row = Journey::rowOfCall(page, QStringLiteral("k1"));
    QVERIFY(row >= 0);
    auto *view = Journey::transcript(page);
    // The row must be tied to its child task before the child is fed, since the progress checked
    // below is read from this row.
    QTRY_VERIFY_WITH_TIMEOUT(!ChatToolView::childTaskOf(view->itemAt(row).payload).isEmpty(), 10000);
    QVERIFY(m_journey.feed(child, {text(QStringLiteral("Looking.")),
                                   exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                        QStringLiteral("c1")),
                                   exec(2, 2, shellArgs(QStringLiteral("echo child-was-here")), QStringLiteral("c2"))}));
    // Both calls of the child count from the baseline taken before the parent's call. With 10
    // results before, this waits for 12, and the Task call's own result later makes 13.
    QVERIFY(m_journey.waitExecResults(results + 2));
    // The nested progress and the nested shell output are read from different places, so each gets
    // its own wait before the picture.
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(row).payload.value("nested_progress").toArray().size() >= 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(view->mergedToolPayload(QStringLiteral("k1"), {})
                                 .value("nested_shell_output")
                                 .toString()
                                 .contains(QStringLiteral("child-was-here")),
                             10000);
    pictures(page, QStringLiteral("subagent"));
    QVERIFY(m_journey.feed(child, {text(QStringLiteral("One file: README.md.")), turnEnded(5, 1)}));
    // The parent's Task call gets its result only once the child's turn has ended and its stream
    // is closed; the wait below depends on this order.
    m_journey.service->finish(child);
    QVERIFY(m_journey.waitExecResults(results + 3, 30000));
    QTRY_VERIFY_WITH_TIMEOUT(!view->isRunningAt(row), 20000);
    QVERIFY(m_journey.endTurn(page, stream));

    // A turn the service fails: one error row.
    page = chat(QStringLiteral("Failing"));
    QVERIFY(page);
    stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, say("try it", "امتحانش کن")).isEmpty());
    // Some text arrives ahead of the failure, so the turn breaks off after the answer has begun.
    QVERIFY(m_journey.service->send(stream, frame(text(QStringLiteral("Starting")))
                                                + failedEnd("internal", "upstream broke")));
    m_journey.service->server.streamEnd(stream);
    // After the failure the page either gives up or opens another stream for the same turn.
    // Whichever comes first ends the wait, and a new stream is failed in the same way below.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy() || m_journey.streams() > stream, 20000);
    if (m_journey.streams() > stream) {
        QVERIFY(m_journey.service->send(stream + 1, failedEnd("internal", "upstream broke")));
        m_journey.service->server.streamEnd(stream + 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);
    // One error row is expected whether one stream failed or two.
    QTRY_COMPARE_WITH_TIMEOUT(Journey::textsOf(page, ChatTranscriptView::Error).size(), 1, 10000);
    pictures(page, QStringLiteral("failed"));

    // A restore after an edit: the files back, the chat still open.
    app()->permissionEngine()->grant(QStringLiteral("fs.write"), QStringLiteral("session"));
    // Written before the send, so this is the content the restore has to bring back.
    writeFile(m_journey.ws("story.txt"), "once\n");
    page = chat(QStringLiteral("Restore"));
    QVERIFY(page);
    stream = m_journey.streams() + 1;
    // The returned id names the message to restore to, so it is kept for restoreBefore.
    const QString task = m_journey.send(page, say("write the story", "داستان را بنویس"));
    QVERIFY(!task.isEmpty());
    results = m_journey.execResults();
    // No approval step follows, because the session grant above covers the write.
    QVERIFY(m_journey.feed(stream, {exec(1, 3, writeArgs(QStringLiteral("story.txt"), QStringLiteral("twice\n")),
                                         QStringLiteral("w1"))}));
    QVERIFY(m_journey.waitExecResults(results + 1));
    QVERIFY(m_journey.endTurn(page, stream));
    QCOMPARE(Journey::restoreBefore(page, task).size(), 1);
    // The file held "twice" after the turn, so reading "once" again shows that the restore reached
    // the disk and not just the transcript.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_journey.ws("story.txt")), QByteArray("once\n"), 10000);
    // The restored chat must still be the current tab, or the picture would show something else.
    QCOMPARE(m_journey.editor->currentAgentId(), page->conversationId());
    pictures(page, QStringLiteral("restored"));
}

// The Q_OBJECT class is declared in this source file, so the .moc include after this line has to
// stay for its meta-object code to be built.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatPictures)
#include "tst_chatpictures.moc"
