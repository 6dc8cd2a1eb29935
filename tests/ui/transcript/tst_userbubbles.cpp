/*
 * Runs the user rows of ChatTranscriptView through QtTest: whether a row can be restored to a
 * checkpoint, its hover buttons, inline editing, sizes, truncation and screenshots. Tests that
 * need checkpoints write them to the process-wide AgentCheckpointStore through Conversation or
 * HeldCheckpointFile, then append rows carrying matching task ids and compare item state, widget
 * properties and buttons. Rows get their state at append time from the store, later through an
 * asynchronous refresh that ends in a signal, or directly through markUserTaskRestorable(). Theme
 * and language are shared settings of the application object, so a test that changes them affects
 * the ones after it.
 */
#include "app/vorlexapp.h"
#include "core/app/asyncwork.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/settings/appsettings.h"
#include "tests/support/guiticker.h"
#include "tests/support/heldcheckpointfile.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/transcript/rowparts.h"
#include "ui/transcript/chattranscriptview.h"

#include <QApplication>
#include <QEnterEvent>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTextLayout>
#include <QToolButton>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

namespace {

// A widget without an opacity effect counts as fully visible, so a comparison with 0.0 passes only
// if an effect is installed and has faded the widget out.
double opacityOf(QWidget *widget)
{
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

// A fresh UUID on each call keeps data written under one id from being found by another test or
// data row, since the store outlives each of them.
QString unique(const char *prefix)
{
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Checkpoints of one conversation in the real store, one per turn: "t1:2"
// is task t1 with two file snapshots, "t2:0" one without files.
struct Conversation {
    // Plays the turns in order, each one opened, filled and finished before the next. With
    // {"t1:0", "t2:2"} the first checkpoint has no files and the second has f0.txt and f1.txt, so
    // a test can tell a turn's own files from those of a later turn.
    explicit Conversation(const QStringList &turns)
        : id(unique("conv-"))
    {
        AgentCheckpointStore *store = AgentCheckpointStore::instance();
        for (const QString &turn : turns) {
            // The part before the colon is the short task name and the part after it the file
            // count: "t1:2" gives "t1" and 2. A missing or non-numeric count reads as 0, a turn
            // without files.
            const QString task = taskOf(turn.section(QLatin1Char(':'), 0, 0));
            const int count = turn.section(QLatin1Char(':'), 1, 1).toInt();
            const QString checkpoint = store->beginTurn(id, task);
            for (int i = 0; i < count; ++i)
                store->recordBeforeWrite(checkpoint, QStringLiteral("/ws/f%1.txt").arg(i),
                                         QStringLiteral("f%1.txt").arg(i), QByteArray("old"), true);
            store->finishTurn(checkpoint);
            // Appended in the order of the turns, so checkpoints.at(n) belongs to turn n. The
            // expected columns of affordances_data() rely on that index.
            checkpoints.append(checkpoint);
        }
    }
    // Task ids are unique per conversation: the store is process-wide.
    QString taskOf(const QString &name) const
    {
        // "-" and the empty name stand for a row with no task and give an empty string. Any other
        // name becomes "<id>/<name>", also one without a checkpoint such as "t9", which is how the
        // tests get a task id the store does not know.
        return name == QLatin1String("-") || name.isEmpty() ? QString() : id + QLatin1Char('/') + name;
    }
    QString id;
    QStringList checkpoints;
};

// Lets every answer already asked for arrive.
bool settleAnswers()
{
    // The pool has to be idle first: only then has each running read posted its result. After ten
    // seconds it gives up with false, and the caller's QVERIFY fails the test, which a QVERIFY in
    // here could not do, as it would return from this helper only.
    if (!AsyncWork::pool()->waitForDone(10000))
        return false;
    // Posted events carry results from a worker to this thread, so they are delivered before the
    // caller looks at the view.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return true;
}

} // namespace

// QtTest runs the private slots in the order declared, and calls the slot with the _data suffix
// first to get the rows for its namesake. One TestUserBubbles object serves the whole run, and
// since it has no fields, what passes from test to test is the store and the application settings.
class TestUserBubbles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void checkpointFileInAppData();
    void restorableAtAppend_data();
    void restorableAtAppend();
    void affordances_data();
    void affordances();
    void affordancesReadOffTheGuiThread();
    void staleAffordanceAnswers_data();
    void staleAffordanceAnswers();
    void buttons();
    void overlayFollowsHover();
    void noTaskNoOverlay();
    void metrics_data();
    void metrics();
    void overlayPosition_data();
    void overlayPosition();
    void bubbleFitsItsText_data();
    void bubbleFitsItsText();
    void inlineEdit_data();
    void inlineEdit();
    void resendReplacesText();
    void editedBubbleFollowsTheLanguage();
    void rebind();
    void truncation();
    void shots_data();
    void shots();
};

void TestUserBubbles::initTestCase()
{
    // The store writes real files, so their folder must lie under the test root. QtTest skips the
    // remaining tests when initTestCase() fails, so nothing is written outside that root.
    QVERIFY(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).startsWith(TestEnv::root()));
}

void TestUserBubbles::checkpointFileInAppData()
{
    // The file is looked for right after the constructor with no wait, so the test also requires
    // that a finished turn is already on disk when finishTurn() returns.
    const Conversation c({QStringLiteral("t1:1")});
    QVERIFY(QFileInfo::exists(AgentCheckpointStore::storagePath(c.id)));
    QVERIFY(AgentCheckpointStore::storagePath(c.id).startsWith(TestEnv::root()));
}

void TestUserBubbles::restorableAtAppend_data()
{
    QTest::addColumn<QStringList>("turns");
    QTest::addColumn<QString>("task");
    QTest::addColumn<bool>("restorable");
    QTest::newRow("own checkpoint with files") << QStringList{"t1:1"} << "t1" << true;
    QTest::newRow("own checkpoint without files, none later") << QStringList{"t1:0"} << "t1" << false;
    // Restoring to t1 also undoes what later turns wrote, so the two files of t2 make t1
    // restorable although t1 changed nothing itself.
    QTest::newRow("own checkpoint without files, a later one has some") << QStringList{"t1:0", "t2:2"} << "t1" << true;
    QTest::newRow("no checkpoint for the task") << QStringList{"t1:1"} << "t9" << false;
    // The "-" turns into an empty task id, so the row must stay unrestorable even though the
    // conversation has a checkpoint with a file.
    QTest::newRow("no task") << QStringList{"t1:1"} << "-" << false;
}

void TestUserBubbles::restorableAtAppend()
{
    QFETCH(QStringList, turns);
    QFETCH(QString, task);
    QFETCH(bool, restorable);
    // The checkpoints must exist before the row is appended: no refresh is asked for here, so the
    // state under test is the one appendUserMessage() finds by itself.
    const Conversation c(turns);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.appendUserMessage(QStringLiteral("fix it"), c.taskOf(task));
    QCOMPARE(view.isRestorableAt(0), restorable);
    QWidget *wrap = view.itemAt(0).content;
    // The same answer shows in three places: the item, a dynamic property of the row's widget and
    // the button. Checking all of them catches an update that reaches only some.
    QCOMPARE(wrap->property("checkpointRestorable").toBool(), restorable);
    auto *restore = part<QToolButton>(wrap, "chatRestoreCheckpoint");
    QCOMPARE(restore->isEnabled(), restorable);
    QCOMPARE(restore->toolTip(),
             restorable ? QStringLiteral("Restore Checkpoint — revert files to their state before this message (keeps "
                                         "chat history)")
                        : QStringLiteral("No file changes to restore for this message yet"));
}

void TestUserBubbles::affordances_data()
{
    QTest::addColumn<QStringList>("turns");
    QTest::addColumn<QStringList>("rows");     // the task of each user row, "-" none
    QTest::addColumn<QStringList>("expected"); // per row: restorable and the checkpoint's turn index, "-" none

    // An expected entry such as "1 0" means restorable and paired with the checkpoint of turn 0.
    // "0 -" means not restorable and no checkpoint.
    QTest::newRow("each row by its own task")
        << QStringList{"t1:1", "t2:1"} << QStringList{"t1", "t2"} << QStringList{"1 0", "1 1"};
    QTest::newRow("no files in a turn but a later one has some")
        << QStringList{"t1:0", "t2:1"} << QStringList{"t1", "t2"} << QStringList{"1 0", "1 1"};
    QTest::newRow("no files from here on")
        << QStringList{"t1:1", "t2:0"} << QStringList{"t1", "t2"} << QStringList{"1 0", "0 1"};
    // Row 0 has no task, so it takes checkpoint 0 by its place among the user rows. It still may
    // not offer a restore, because there is no task id to ask the restore for.
    QTest::newRow("a row without a task is paired by position but never restorable")
        << QStringList{"t1:1", "t2:1"} << QStringList{"-", "t2"} << QStringList{"0 0", "1 1"};
    // Four rows meet two checkpoints. The "-" row sits at place 1 and takes checkpoint 1; t2 sits
    // at place 2, past the end, and finds checkpoint 1 by its task; t9 at place 3 has neither and
    // ends as "0 -".
    QTest::newRow("rows beyond the checkpoints only through their own task")
        << QStringList{"t1:0", "t2:1"} << QStringList{"t1", "-", "t2", "t9"}
        << QStringList{"1 0", "0 1", "1 1", "0 -"};
    // The task is not found in this conversation, so place 0 decides and gives checkpoint 0.
    // Unlike the row without a task, this one has an id and becomes restorable.
    QTest::newRow("a task of another conversation is paired by position")
        << QStringList{"t1:1"} << QStringList{"x:other"} << QStringList{"1 0"};
    QTest::newRow("no checkpoints at all") << QStringList{} << QStringList{"t1", "-"} << QStringList{"0 -", "0 -"};
}

void TestUserBubbles::affordances()
{
    QFETCH(QStringList, turns);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, expected);
    const Conversation c(turns);
    // Gives the "x:" row a task that really exists in the store, under another conversation id, so
    // the case differs from a task nobody knows.
    const Conversation other({QStringLiteral("t1:1")});
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    for (const QString &row : rows) {
        const QString task = row.startsWith(QLatin1String("x:")) ? other.taskOf(QStringLiteral("t1")) : c.taskOf(row);
        view.appendUserMessage(QStringLiteral("message"), task);
        // The answers between the user rows make item index and user row number differ: user row 1
        // is item 2. Pairing by raw item index would fail here.
        view.appendBubble(QStringLiteral("assistant"), QString(), QStringLiteral("answer"));
    }
    // Everything starts from the store's file, as after a restart.
    QSignalSpy refreshed(&view, &ChatTranscriptView::checkpointAffordancesRefreshed);
    // The spy is connected before the request. wait() counts only signals that arrive after it is
    // called, so this works because the refresh answers later from the event loop and not inside
    // the call.
    view.refreshCheckpointAffordances(c.id);
    QVERIFY(refreshed.wait(10000));
    int j = 0;
    // i walks all items while j counts user rows only, and j is the index into the expected
    // column.
    for (int i = 0; i < view.itemCount(); ++i) {
        if (view.itemAt(i).kind != ChatTranscriptView::User)
            continue;
        const QString want = expected.at(j);
        const bool restorable = want.section(QLatin1Char(' '), 0, 0) == QLatin1String("1");
        const QString turn = want.section(QLatin1Char(' '), 1, 1);
        // "1 0" splits into the restorable flag and a turn index, which is looked up in the
        // checkpoints made above. A "-" expects an empty checkpoint id.
        const QString checkpoint = turn == QLatin1String("-") ? QString() : c.checkpoints.at(turn.toInt());
        QVERIFY2(view.isRestorableAt(i) == restorable, qPrintable(QStringLiteral("row %1").arg(j)));
        QCOMPARE(view.itemAt(i).restoreCheckpointId, checkpoint);
        QWidget *wrap = view.itemAt(i).content;
        QCOMPARE(wrap->property("restoreCheckpointId").toString(), checkpoint);
        QCOMPARE(part<QToolButton>(wrap, "chatRestoreCheckpoint")->isEnabled(), restorable);
        // The lookup by task must agree with the item. Rows without a task have no key to look up
        // and are left out.
        if (!view.itemAt(i).taskId.isEmpty())
            QCOMPARE(view.restoreCheckpointIdForTask(view.itemAt(i).taskId), checkpoint);
        ++j;
    }
    // Without this count the loop could pass by finding too few user rows, or none.
    QCOMPARE(j, rows.size());
}

void TestUserBubbles::affordancesReadOffTheGuiThread()
{
    const QString id = unique("conv-held-");
    // Keeps the conversation's checkpoint file from being read until release(), so the time
    // between request and answer can be examined without a race.
    HeldCheckpointFile held(id);
    QVERIFY(held.made());
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.appendUserMessage(QStringLiteral("message"), held.taskId());
    // The row starts unrestorable, so the true value after the release can only come from the
    // refresh.
    QVERIFY(!view.isRestorableAt(0));
    QSignalSpy refreshed(&view, &ChatTranscriptView::checkpointAffordancesRefreshed);
    const GuiTicker ticker;
    view.refreshCheckpointAffordances(id);
    // The call is back while the file is still held, and the GUI thread runs on.
    QVERIFY(refreshed.isEmpty());
    // Five ticks while the file is held show that the event loop keeps turning. A read on the GUI
    // thread would stop the ticks and run into the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= 5, 10000);
    // Checked again after the ticks: the loop has had time to deliver an answer, and none may come
    // before the release.
    QVERIFY(refreshed.isEmpty());
    QVERIFY(!view.isRestorableAt(0));
    held.release();
    QVERIFY(refreshed.wait(10000));
    QVERIFY(view.isRestorableAt(0));
    QCOMPARE(view.itemAt(0).restoreCheckpointId, held.checkpointId());
}

void TestUserBubbles::staleAffordanceAnswers_data()
{
    QTest::addColumn<bool>("cleared");
    QTest::newRow("a newer request for another conversation") << false;
    QTest::newRow("the transcript cleared meanwhile") << true;
}

void TestUserBubbles::staleAffordanceAnswers()
{
    QFETCH(bool, cleared);
    const QString id = unique("conv-held-");
    HeldCheckpointFile held(id);
    QVERIFY(held.made());
    const Conversation other({QStringLiteral("t1:1")});
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    // A row without a task is paired by its place with either conversation.
    view.appendUserMessage(QStringLiteral("message"), QString());
    QSignalSpy refreshed(&view, &ChatTranscriptView::checkpointAffordancesRefreshed);
    // This request hangs on the held file. Its answer arrives only after release(), when the view
    // has moved on in both data rows.
    view.refreshCheckpointAffordances(id);
    QString expected;
    if (cleared) {
        view.clear();
        // The new row takes the same place 0 as the old one. An outdated answer that was still
        // applied would pair it with the held conversation's checkpoint, so the expected id stays
        // empty.
        view.appendUserMessage(QStringLiteral("another"), QString());
    } else {
        view.refreshCheckpointAffordances(other.id);
        // The newer request has to finish while the older one is still blocked, so the test also
        // fails if a refresh has to queue behind the one before it.
        QVERIFY(refreshed.wait(10000));
        expected = other.checkpoints.first();
        QCOMPARE(view.itemAt(0).restoreCheckpointId, expected);
    }
    // Counted before the release and compared afterwards, so a dropped answer must not emit the
    // signal either. An outdated refresh that changed no row but still announced itself would be
    // caught.
    const int answers = int(refreshed.size());
    held.release();
    QVERIFY(settleAnswers());
    QCOMPARE(int(refreshed.size()), answers);
    QCOMPARE(view.itemAt(0).restoreCheckpointId, expected);
    // The row has no task, so it is not restorable in either case, even when paired with a
    // checkpoint that holds a file.
    QVERIFY(!view.isRestorableAt(0));
}

void TestUserBubbles::buttons()
{
    const Conversation c({QStringLiteral("t1:1")});
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    QSignalSpy restore(&view, &ChatTranscriptView::restoreCheckpointRequested);
    QSignalSpy fork(&view, &ChatTranscriptView::forkFromUserMessageRequested);
    const QString task = c.taskOf(QStringLiteral("t1"));
    view.appendUserMessage(QStringLiteral("first"), task);
    // Two rows with the same task: every lookup acts on the first.
    view.appendUserMessage(QStringLiteral("second"), task);
    QWidget *wrap = view.itemAt(0).content;
    part<QToolButton>(wrap, "chatRestoreCheckpoint")->click();
    part<QToolButton>(wrap, "chatUserForkBtn")->click();
    QCOMPARE(restore.size(), 1);
    QCOMPARE(restore.first().first().toString(), task);
    QCOMPARE(fork.size(), 1);
    QCOMPARE(fork.first().first().toString(), task);
    // The click is on the second row, yet the editor opens in row 0: the button passes on the task
    // id and the view takes the first row that has it.
    part<QToolButton>(view.itemAt(1).content, "chatUserEditBtn")->click();
    QCOMPARE(view.editingIndex(), 0);
    QVERIFY(!part<QPlainTextEdit>(wrap, "chatUserEdit")->isHidden());
    view.cancelUserEdit();

    // Disabled checkpoints: the buttons stay but do nothing.
    view.setCheckpointsEnabled(false);
    for (const char *name : {"chatUserEditBtn", "chatRestoreCheckpoint", "chatUserForkBtn"}) {
        auto *button = part<QToolButton>(wrap, name);
        QVERIFY(!button->isHidden());
        QVERIFY(!button->isEnabled());
    }
    // Marking a row while checkpoints are off must not enable its button, as the global switch
    // outranks the state of a single row.
    view.markUserTaskRestorable(task, true);
    QVERIFY(!part<QToolButton>(wrap, "chatRestoreCheckpoint")->isEnabled());
    // Enables the button by force so that the click gets through. The view itself must then refuse
    // the edit, not just rely on a greyed button.
    part<QToolButton>(wrap, "chatUserEditBtn")->setEnabled(true);
    part<QToolButton>(wrap, "chatUserEditBtn")->click();
    QCOMPARE(view.editingIndex(), -1);
    view.setCheckpointsEnabled(true);
    // The row's restorable state outlives the time it was switched off: turning checkpoints on
    // again enables the button without a refresh.
    QVERIFY(part<QToolButton>(wrap, "chatRestoreCheckpoint")->isEnabled());
    view.markUserTaskRestorable(task, false);
    QVERIFY(!view.isRestorableAt(0));
    QVERIFY(!part<QToolButton>(wrap, "chatRestoreCheckpoint")->isEnabled());
}

void TestUserBubbles::overlayFollowsHover()
{
    ChatTranscriptView view;
    // With motion off the opacity is at its final value as soon as hover() returns, so the checks
    // below compare it at once instead of waiting for a fade.
    view.setMotionEnabled(false);
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    view.appendUserMessage(QStringLiteral("hello"), QStringLiteral("task-a"));
    QApplication::processEvents();
    QWidget *wrap = view.itemAt(0).content;
    auto *actions = part<QWidget>(wrap, "chatUserActions");
    QCOMPARE(actions->parentWidget()->objectName(), QStringLiteral("chatUserBubble"));
    QCOMPARE(opacityOf(actions), 0.0);
    // Opacity alone does not stop a widget from taking clicks. While faded out the overlay must
    // let the mouse through to the text below it, so both states are checked together at each
    // step.
    QVERIFY(actions->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The hover goes to the label, a child inside the row, and must still count as hovering the
    // whole row.
    hover(part<QLabel>(wrap, "chatUserText"), true);
    QVERIFY(wrap->property("hovered").toBool());
    QCOMPARE(opacityOf(actions), 1.0);
    QVERIFY(!actions->testAttribute(Qt::WA_TransparentForMouseEvents));
    hover(wrap, false);
    QVERIFY(!wrap->property("hovered").toBool());
    QCOMPARE(opacityOf(actions), 0.0);
    QVERIFY(actions->testAttribute(Qt::WA_TransparentForMouseEvents));

    // Disabling checkpoints fades the overlay out; it comes back on hover, its buttons disabled.
    hover(wrap, true);
    view.setCheckpointsEnabled(false);
    QCOMPARE(opacityOf(actions), 0.0);
    hover(wrap, true);
    QCOMPARE(opacityOf(actions), 1.0);
    QVERIFY(!part<QToolButton>(wrap, "chatUserForkBtn")->isEnabled());
}

void TestUserBubbles::noTaskNoOverlay()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.appendUserMessage(QStringLiteral("plain"), QString());
    view.appendBubble(QStringLiteral("user"), QStringLiteral("me"), QStringLiteral("also plain"));
    // The role comparison is case sensitive: "User" is not "user" and falls back to the assistant
    // role.
    view.appendBubble(QStringLiteral("User"), QStringLiteral("me"), QStringLiteral("not a user role"));
    QCOMPARE(view.roleAt(1), QStringLiteral("user"));
    QCOMPARE(view.roleAt(2), QStringLiteral("assistant"));
    // Covers only rows 0 and 1, the two user rows. Both ways of adding a user row without a task
    // must leave it without actions, even under the mouse.
    for (int i = 0; i < 2; ++i) {
        QWidget *wrap = view.itemAt(i).content;
        QVERIFY(view.itemAt(i).taskId.isEmpty());
        auto *actions = part<QWidget>(wrap, "chatUserActions");
        QVERIFY(actions->isHidden());
        hover(wrap, true);
        QCOMPARE(opacityOf(actions), 0.0);
        QVERIFY(actions->testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(!view.isRestorableAt(i));
    }
}

void TestUserBubbles::metrics_data()
{
    QTest::addColumn<int>("viewWidth");
    QTest::addColumn<bool>("rightToLeft");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("inset");
    QTest::addColumn<int>("textWidth");
    // The column is 32, 24 or 16 narrower than the view, depending on the width. The text gets the
    // column less the inset and 24 more: 1200 - 240 - 24 = 936, and 800 - 128 - 24 = 648.
    QTest::newRow("1200 wide column") << 1232 << false << 1200 << 240 << 936;
    QTest::newRow("800 wide column") << 832 << false << 800 << 128 << 648;
    QTest::newRow("600 wide column") << 624 << false << 600 << 48 << 528;
    QTest::newRow("500 wide column") << 524 << false << 500 << 32 << 444;
    QTest::newRow("300 wide column") << 316 << false << 300 << 32 << 244;
    // The usual sum gives 144 - 32 - 24 = 88, below the floor of 150, so 150 is used although that
    // is wider than the column.
    QTest::newRow("narrow column keeps 150 for text") << 160 << false << 144 << 32 << 150;
    QTest::newRow("right to left, 800 wide") << 832 << true << 800 << 128 << 648;
}

void TestUserBubbles::metrics()
{
    QFETCH(int, viewWidth);
    QFETCH(bool, rightToLeft);
    QFETCH(int, column);
    QFETCH(int, inset);
    QFETCH(int, textWidth);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    // A scroll bar that came and went would change the viewport's width and with it the column, so
    // it is kept off for exact numbers.
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    view.resize(viewWidth, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    view.appendUserMessage(QStringLiteral("some words"), QStringLiteral("task-m"));
    QApplication::processEvents();
    QCOMPARE(view.columnWidth(), column);
    QWidget *wrap = view.itemAt(0).content;
    const QMargins margins = wrap->layout()->contentsMargins();
    // QMargins takes left, top, right, bottom. The inset lies on the side away from the user's
    // bubble, so it moves from left to right when the layout direction is reversed.
    QCOMPARE(margins, rightToLeft ? QMargins(0, 0, inset, 0) : QMargins(inset, 0, 0, 0));
    QCOMPARE(part<QLabel>(wrap, "chatUserText")->maximumWidth(), textWidth);
    // The editor is made on the first edit, to the same width.
    QVERIFY(!wrap->findChild<QPlainTextEdit *>(QStringLiteral("chatUserEdit")));
    part<QToolButton>(wrap, "chatUserEditBtn")->click();
    QCOMPARE(part<QPlainTextEdit>(wrap, "chatUserEdit")->maximumWidth(), textWidth);
}

void TestUserBubbles::overlayPosition_data()
{
    QTest::addColumn<QSize>("bubble");
    // With an overlay of 82 by 26, x = 160 - 82 - 8 = 70 and y = 32 - 26 - 6 = 0, which the floor
    // raises to 4.
    QTest::newRow("160 by 32: the top floor applies") << QSize(160, 32);
    // No floor applies here: x = 400 - 82 - 8 = 310 and y = 120 - 26 - 6 = 88.
    QTest::newRow("400 by 120") << QSize(400, 120);
    // x = 60 - 82 - 8 = -30 is raised to 6, so the overlay starts inside the bubble and runs over
    // its right edge; y = 80 - 26 - 6 = 48.
    QTest::newRow("narrower than the overlay: the left floor applies") << QSize(60, 80);
}

void TestUserBubbles::overlayPosition()
{
    QFETCH(QSize, bubble);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    view.appendUserMessage(QStringLiteral("x"), QStringLiteral("task-o"));
    QApplication::processEvents();
    QWidget *wrap = view.itemAt(0).content;
    auto *frame = part<QFrame>(wrap, "chatUserBubble");
    auto *actions = part<QWidget>(wrap, "chatUserActions");
    const QSize hint = actions->sizeHint();
    // Pinned on purpose: the three sizes in the data are chosen around 82 by 26, and with another
    // hint they would no longer reach the floors they are named for.
    QCOMPARE(hint, QSize(82, 26));
    // The resize reaches the overlay through the view's event filter.
    frame->setMinimumSize(0, 0);
    frame->setFixedSize(bubble);
    QApplication::processEvents();
    // Makes sure the layout really gave the bubble the requested size, as otherwise the position
    // below would be compared for the wrong bubble.
    QCOMPARE(frame->size(), bubble);
    QCOMPARE(actions->geometry(), QRect(qMax(6, bubble.width() - hint.width() - 8),
                                        qMax(4, bubble.height() - hint.height() - 6), hint.width(), hint.height()));
}

void TestUserBubbles::bubbleFitsItsText_data()
{
    QTest::addColumn<int>("viewWidth");
    QTest::addColumn<bool>("dark");
    QTest::newRow("380 wide view, dark") << 380 << true;
    QTest::newRow("700 wide view, light") << 700 << false;
    QTest::newRow("1200 wide view, dark") << 1200 << true;
}

// A bubble is as wide as its text, up to the column's allowance: a sentence
// that fits stays on one line, a paragraph fills the allowance. The hover
// actions never cover the last line.
void TestUserBubbles::bubbleFitsItsText()
{
    QFETCH(int, viewWidth);
    QFETCH(bool, dark);
    // The theme's font reaches a bubble only once it is shown.
    VorlexApp::instance()->settings()->setThemeMode(dark ? AppSettings::ThemeMode::Dark
                                                         : AppSettings::ThemeMode::Light);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(viewWidth, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    const QString sentence = QStringLiteral("Rename the parser and fix imports");
    const QString paragraph = QStringLiteral("Please go through every module of the parser, rename the helpers that "
                                             "still carry the old prefix, update the imports and run the tests again.");
    view.appendUserMessage(sentence, QStringLiteral("task-fit-1"));
    view.appendUserMessage(paragraph, QStringLiteral("task-fit-2"));
    // The shortest text leaves the least room beside its last line, which makes it the hardest row
    // for the overlap check.
    view.appendUserMessage(QStringLiteral("ok"), QStringLiteral("task-fit-3"));
    QApplication::processEvents();
    QApplication::processEvents();
    for (int i = 0; i < 3; ++i) {
        QWidget *wrap = view.itemAt(i).content;
        auto *label = part<QLabel>(wrap, "chatUserText");
        auto *bubble = part<QFrame>(wrap, "chatUserBubble");
        auto *actions = part<QWidget>(wrap, "chatUserActions");
        const int allowance = label->maximumWidth();
        const QFontMetrics metrics(label->font());
        // The width of the text if it were never wrapped. Compared with the allowance, it decides
        // whether one line or a full-width paragraph is expected.
        const int natural = metrics.horizontalAdvance(view.itemAt(i).text);
        const QString row = QStringLiteral("row %1: label %2 of %3, natural %4")
                                .arg(i)
                                .arg(label->width())
                                .arg(allowance)
                                .arg(natural);
        QVERIFY2(label->width() <= allowance, qPrintable(row));
        if (natural < allowance) {
            // One line, all of it shown.
            QVERIFY2(label->width() >= natural, qPrintable(row));
            // A height below two line spacings means that the text did not wrap.
            QVERIFY2(label->height() < 2 * metrics.lineSpacing(), qPrintable(row));
        } else {
            // Word wrap breaks before a word that does not fit, so a wrapped label may end short
            // of the allowance by about one word. The width of "wrapping" is the slack granted for
            // that.
            QVERIFY2(label->width() >= allowance - metrics.horizontalAdvance(QStringLiteral("wrapping")),
                     qPrintable(row));
        }
        QVERIFY(bubble->width() <= view.columnWidth());
        // The text's last line ends before the actions begin, or the
        // actions sit below the text.
        QTextLayout layout(view.itemAt(i).text, label->font());
        layout.beginLayout();
        QTextLine last;
        // createLine() returns an invalid line once the text is used up, so last ends as the final
        // real line. The width must be set on each line before the next is created, because it
        // decides where that next one starts.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label->width());
            last = line;
        }
        layout.endLayout();
        const QRect text = label->geometry();
        // A strip one line high at the bottom of the label, only as wide as the last line's own
        // text. Actions beside a short last line are therefore allowed, while covering its words
        // is not.
        const QRect lastLine(text.left(), text.bottom() - metrics.lineSpacing(), int(last.naturalTextWidth()),
                             metrics.lineSpacing());
        QVERIFY2(!actions->geometry().intersects(lastLine),
                 qPrintable(row + QStringLiteral(", actions at %1,%2, last line %3 wide")
                                      .arg(actions->x())
                                      .arg(actions->y())
                                      .arg(lastLine.width())));
    }
}

void TestUserBubbles::inlineEdit_data()
{
    // An empty emitted column means that no edit request may be sent at all, not that one with an
    // empty text is expected.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("end"); // send, cancel, disable, other, clear
    QTest::addColumn<QString>("emitted");

    // The test presses Return after typing, so the editor holds "  new ask" and two newlines.
    // Trimming removes the spaces and both newlines.
    QTest::newRow("send emits the trimmed text") << QStringLiteral("  new ask\n") << "send" << "new ask";
    QTest::newRow("cancel keeps the message") << QStringLiteral("changed") << "cancel" << QString();
    QTest::newRow("send with only white space is a cancel") << QStringLiteral(" \n\t") << "send" << QString();
    QTest::newRow("disabling checkpoints ends the edit silently") << QStringLiteral("changed") << "disable" << QString();
    QTest::newRow("editing another row abandons the first") << QStringLiteral("changed") << "other" << QString();
    // The truncation keeps the row being edited and removes the one after it. The edit must end
    // all the same, without a signal.
    QTest::newRow("truncation ends the edit") << QStringLiteral("changed") << "truncate" << QString();
}

void TestUserBubbles::inlineEdit()
{
    QFETCH(QString, typed);
    QFETCH(QString, end);
    QFETCH(QString, emitted);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    QSignalSpy edits(&view, &ChatTranscriptView::editUserMessageRequested);
    // The outer spaces and the ** marks show which text is used where: the label renders the bold,
    // while the item and the editor keep the raw string.
    view.appendUserMessage(QStringLiteral("  original **text**  "), QStringLiteral("task-e"));
    view.appendUserMessage(QStringLiteral("later"), QStringLiteral("task-f"));
    QApplication::processEvents();
    QWidget *wrap = view.itemAt(0).content;
    auto *label = part<QLabel>(wrap, "chatUserText");
    auto *actions = part<QWidget>(wrap, "chatUserActions");
    const QString before = label->text();
    // Either tag is accepted for bold, so the test depends on the Markdown being rendered and not
    // on how the tag is spelled.
    QVERIFY(before.contains(QStringLiteral("<b>text</b>")) || before.contains(QStringLiteral("<strong>text</strong>")));

    part<QToolButton>(wrap, "chatUserEditBtn")->click();
    // Looked up after the click, because the editor does not exist before the first edit.
    auto *editor = part<QPlainTextEdit>(wrap, "chatUserEdit");
    auto *bar = part<QWidget>(wrap, "chatUserEditBar");
    QCOMPARE(view.editingIndex(), 0);
    QVERIFY(label->isHidden());
    QVERIFY(!editor->isHidden());
    QVERIFY(!bar->isHidden());
    QVERIFY(actions->isHidden());
    // The untrimmed text, all selected, so typing replaces it.
    QCOMPARE(editor->toPlainText(), QStringLiteral("  original **text**  "));
    QCOMPARE(editor->textCursor().selectedText(), QStringLiteral("  original **text**  "));
    // Tab has to move on to the buttons instead of typing a tab character, so the edit can be
    // finished from the keyboard.
    QVERIFY(editor->tabChangesFocus());
    editor->selectAll();
    editor->insertPlainText(typed);
    // Return adds a line and must not send: the edit request comes from the Send button only.
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(editor->toPlainText().endsWith(QLatin1Char('\n')));
    QCOMPARE(edits.size(), 0);

    if (end == QLatin1String("send"))
        part<QToolButton>(wrap, "chatUserSendEdit")->click();
    else if (end == QLatin1String("cancel"))
        part<QToolButton>(wrap, "chatUserCancelEdit")->click();
    else if (end == QLatin1String("disable"))
        view.setCheckpointsEnabled(false);
    else if (end == QLatin1String("other"))
        part<QToolButton>(view.itemAt(1).content, "chatUserEditBtn")->click();
    else if (end == QLatin1String("truncate"))
        QVERIFY(view.truncateAfterUserTask(QStringLiteral("task-e")));

    // However the edit ended, the row must look as before: label back, editor and bar hidden. A
    // send does not change the stored text either, it only emits the request.
    QVERIFY(!label->isHidden());
    QVERIFY(editor->isHidden());
    QVERIFY(bar->isHidden());
    QCOMPARE(view.textAt(0), QStringLiteral("  original **text**  "));
    // The label keeps the old text until the chat page resends.
    QCOMPARE(label->text(), before);
    QCOMPARE(edits.size(), emitted.isEmpty() ? 0 : 1);
    if (!emitted.isEmpty()) {
        QCOMPARE(edits.first().at(0).toString(), QStringLiteral("task-e"));
        QCOMPARE(edits.first().at(1).toString(), emitted);
    }
    // Clicking edit on row 1 moves the edit there, so the index is 1. In the other cases no edit
    // is left and the actions of row 0 are back.
    if (end == QLatin1String("other")) {
        QCOMPARE(view.editingIndex(), 1);
    } else {
        QCOMPARE(view.editingIndex(), -1);
        QCOMPARE(actions->isHidden(), false);
    }
}

void TestUserBubbles::resendReplacesText()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.appendUserMessage(QStringLiteral("old"), QStringLiteral("task-r"));
    QWidget *wrap = view.itemAt(0).content;
    part<QToolButton>(wrap, "chatUserEditBtn")->click();
    QCOMPARE(view.editingIndex(), 0);
    // The text is replaced while the row's editor is open, so the call has to close the edit as
    // well as change the label.
    QVERIFY(view.updateUserMessageText(QStringLiteral("task-r"), QStringLiteral("new <i>words</i>")));
    QVERIFY(!view.updateUserMessageText(QStringLiteral("nope"), QStringLiteral("x")));
    QCOMPARE(view.textAt(0), QStringLiteral("new <i>words</i>"));
    // The item keeps the typed characters, but the label shows rich text, so HTML in a message
    // must be escaped or it would turn into formatting.
    QVERIFY(part<QLabel>(wrap, "chatUserText")->text().contains(QStringLiteral("new &lt;i&gt;words&lt;/i&gt;")));
    QVERIFY(part<QPlainTextEdit>(wrap, "chatUserEdit")->isHidden());
    QVERIFY(part<QWidget>(wrap, "chatUserEditBar")->isHidden());
    // The edit is over: the overlay is back and a later cancel touches nothing.
    QCOMPARE(view.editingIndex(), -1);
    QVERIFY(!part<QWidget>(wrap, "chatUserActions")->isHidden());
}

// A message being edited keeps its bubble through a change of language (a
// rebuild would drop what is typed); its buttons and tips take the new
// language's words.
void TestUserBubbles::editedBubbleFollowsTheLanguage()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    view.appendUserMessage(QStringLiteral("some words"), QStringLiteral("task-l"));
    QApplication::processEvents();
    QWidget *wrap = view.itemAt(0).content;
    part<QToolButton>(wrap, "chatUserEditBtn")->click();
    QCOMPARE(view.editingIndex(), 0);
    part<QPlainTextEdit>(wrap, "chatUserEdit")->setPlainText(QStringLiteral("other words"));
    QCOMPARE(part<QToolButton>(wrap, "chatUserCancelEdit")->text(), QStringLiteral("Cancel"));

    VorlexApp::instance()->settings()->setLanguage(QStringLiteral("fa_IR"));
    // The language belongs to the whole application. The guard puts English back even when a
    // failed check leaves the function early, so later tests still find the English texts they
    // compare with.
    const auto english = qScopeGuard([] { VorlexApp::instance()->settings()->setLanguage(QStringLiteral("en")); });
    // Translates in the view's own context, so the expected words come from the loaded translation
    // and are not written into the test.
    const auto said = [](const char *text) { return QCoreApplication::translate("ChatTranscriptView", text); };
    // Without a loaded translation said() would return the English source text and the comparisons
    // below would prove nothing.
    QVERIFY(said("Cancel") != QStringLiteral("Cancel"));
    // Retried because the change of language may reach the row only through the event loop. The
    // checks after it need no retry once this button has its new text.
    QTRY_COMPARE(part<QToolButton>(wrap, "chatUserCancelEdit")->text(), said("Cancel"));
    QCOMPARE(part<QToolButton>(wrap, "chatUserSendEdit")->text(), said("Send"));
    QCOMPARE(part<QToolButton>(wrap, "chatUserForkBtn")->toolTip(),
             said("Fork chat \u2014 open a new conversation with history up to this message"));
    QCOMPARE(part<QToolButton>(wrap, "chatRestoreCheckpoint")->toolTip(),
             said("No file changes to restore for this message yet"));
    // The same widget pointer proves that the row was updated in place. A rebuilt row could show
    // the right words but would have lost the text typed into its editor.
    QCOMPARE(view.itemAt(0).content, wrap);
    QCOMPARE(part<QPlainTextEdit>(wrap, "chatUserEdit")->toPlainText(), QStringLiteral("other words"));
}

void TestUserBubbles::rebind()
{
    const Conversation c({QStringLiteral("t2:1")});
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    QSignalSpy restore(&view, &ChatTranscriptView::restoreCheckpointRequested);
    view.appendUserMessage(QStringLiteral("go"), QStringLiteral("pending"));
    // Three refusals: an empty new id, an unknown old id and an empty old id. The last matters
    // because rows without a task have an empty id and must not be picked up by it.
    QVERIFY(!view.rebindUserTaskId(QStringLiteral("pending"), QString()));
    QVERIFY(!view.rebindUserTaskId(QStringLiteral("unknown"), QStringLiteral("x")));
    QVERIFY(!view.rebindUserTaskId(QString(), QStringLiteral("x")));
    QCOMPARE(view.taskIdAt(0), QStringLiteral("pending"));
    const QString task = c.taskOf(QStringLiteral("t2"));
    QVERIFY(view.rebindUserTaskId(QStringLiteral("pending"), task));
    QCOMPARE(view.taskIdAt(0), task);
    QWidget *wrap = view.itemAt(0).content;
    QCOMPARE(wrap->property("taskId").toString(), task);
    view.markUserTaskRestorable(task, true);
    // The button was made while the id was "pending". The click must emit the new id, so the
    // handler may not hold on to the one from creation.
    part<QToolButton>(wrap, "chatRestoreCheckpoint")->click();
    QCOMPARE(restore.size(), 1);
    QCOMPARE(restore.first().first().toString(), task);
}

void TestUserBubbles::truncation()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.appendUserMessage(QStringLiteral("one"), QStringLiteral("t-1"));
    view.appendBubble(QStringLiteral("assistant"), QString(), QStringLiteral("answer"));
    view.appendToolCard(QStringLiteral("Task"), {{QStringLiteral("tool_call_id"), QStringLiteral("c1")}}, false);
    view.appendUserMessage(QStringLiteral("two"), QStringLiteral("t-2"));
    view.appendThinkingDelta(QStringLiteral("hmm"));
    view.finishThinking();
    view.showTurnError(QStringLiteral("failed"), true);
    view.showAgentStatus(QStringLiteral("working"));

    // An unknown or empty task must remove nothing; an empty one could otherwise match a row
    // without a task.
    QVERIFY(!view.truncateAfterUserTask(QStringLiteral("t-9")));
    QVERIFY(!view.truncateAfterUserTask(QString()));
    // The seven rows are user, answer, tool card, user, thinking, error and status.
    QCOMPARE(view.itemCount(), 7);
    QVERIFY(view.truncateAfterUserTask(QStringLiteral("t-2")));
    // The row of the named task stays and the three after it go. The view's stored indexes of the
    // error, status and thinking rows must drop to -1, or they would point past the end.
    QCOMPARE(view.itemCount(), 4);
    QCOMPARE(view.roleAt(3), QStringLiteral("user"));
    QCOMPARE(view.errorIndex(), -1);
    QCOMPARE(view.statusIndex(), -1);
    QCOMPARE(view.thinkingIndex(), -1);
    // The last user row: only the status and error rows go.
    view.showTurnError(QStringLiteral("failed again"), false);
    view.showAgentStatus(QStringLiteral("working"));
    QCOMPARE(view.itemCount(), 6);
    QVERIFY(view.truncateAfterUserTask(QStringLiteral("t-2")));
    QCOMPARE(view.itemCount(), 4);
    QVERIFY(view.turnErrorText().isEmpty());
    QVERIFY(view.agentStatusText().isEmpty());

    // Truncating at the first message also takes the second user row and the tool card, so just
    // one row is left.
    QVERIFY(view.truncateAfterUserTask(QStringLiteral("t-1")));
    QCOMPARE(view.itemCount(), 1);
    QCOMPARE(view.roleAt(0), QStringLiteral("user"));
    QCOMPARE(view.textAt(0), QStringLiteral("one"));
    // New rows land after the kept message.
    view.appendThinkingDelta(QStringLiteral("again"));
    // The new thinking row lands at 1, directly behind the kept message. A leftover insert
    // position or thinking index from the removed rows would show up here.
    QCOMPARE(view.thinkingIndex(), 1);
}

void TestUserBubbles::shots_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::addColumn<QString>("language");
    QTest::newRow("light") << AppSettings::ThemeMode::Light << QStringLiteral("en");
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark << QStringLiteral("en");
    QTest::newRow("persian") << AppSettings::ThemeMode::Light << QStringLiteral("fa_IR");
}

void TestUserBubbles::shots()
{
    QFETCH(AppSettings::ThemeMode, mode);
    QFETCH(QString, language);
    AppSettings *settings = VorlexApp::instance()->settings();
    settings->setThemeMode(mode);
    // Theme and language are set before the view is built, so its rows are created with them from
    // the start.
    settings->setLanguage(language);
    const bool persian = language == QLatin1String("fa_IR");
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(720, 560);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    view.appendUserMessage(persian ? QStringLiteral("لطفاً تابع `parse` را درست کن و تست‌ها را اجرا کن.")
                                   : QStringLiteral("Please fix the `parse` function and run the tests."),
                           QStringLiteral("shot-1"));
    view.appendBubble(QStringLiteral("assistant"), QString(),
                      persian ? QStringLiteral("انجام شد.") : QStringLiteral("Done: the parser skips blank lines now."));
    view.appendUserMessage(persian ? QStringLiteral("حالا **README** را هم به‌روز کن") : QStringLiteral("Now update the **README** too"),
                           QStringLiteral("shot-2"));
    view.appendUserMessage(persian ? QStringLiteral("پیام بدون نوبت") : QStringLiteral("A note without a turn"), QString());
    // No checkpoint exists for this task, so the mark is set by hand to get an enabled restore
    // button into the picture.
    view.markUserTaskRestorable(QStringLiteral("shot-1"), true);
    QApplication::processEvents();
    // One picture shows several states: item 0 has its actions visible, item 2 (after the answer)
    // has its editor open, and item 3 is a message without a task.
    hover(view.itemAt(0).content, true);
    part<QToolButton>(view.itemAt(2).content, "chatUserEditBtn")->click();
    QApplication::processEvents();
    // The data tag goes into the file name, for example "user-bubbles-dark", so the rows do not
    // overwrite each other's picture.
    QVERIFY(TestShots::save(&view, QStringLiteral("chat-widgets"),
                            QStringLiteral("user-bubbles-%1").arg(QString::fromUtf8(QTest::currentDataTag()))));
    settings->setLanguage(QStringLiteral("en"));
}

// The class with Q_OBJECT is declared in a .cpp, so the output of moc has to be included after it,
// or its meta-object would be missing at link time.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestUserBubbles)
#include "tst_userbubbles.moc"
