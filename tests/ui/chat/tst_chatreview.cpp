// The review strip of the chat page over the real file tools: each page lists
// its own conversation's and its sub-agents' changes, keeps and undoes them
// through the review helpers, and a code block's apply writes only where the
// workspace's path gate agrees.

#include "core/workspace/pendingwritesstore.h"
#include "core/app/asyncwork.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/guiticker.h"
#include "tests/support/heldstatbackend.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/theme/thememanager.h"
#include "tests/ui/chat/chatpagerig.h"
#include "tests/support/modalanswer.h"
#include "ui/transcript/chattranscriptview.h"

#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

using namespace ChatRig;

namespace {

// The workspace reads through a backend whose stats under "held" wait for
// the test, until the guard goes.
struct HeldBackend {
    // The guard never deletes this pointer. It hands it to the workspace service and touches it
    // once more in the destructor, before the local backend is put back.
    HeldStatBackend *backend = new HeldStatBackend;
    HeldBackend() { app()->workspaceService()->setFileBackend(backend); }
    ~HeldBackend()
    {
        // Release comes before the restore, so that a stat still waiting on a pool thread can go
        // on and return before the service drops this backend. As a destructor it also runs when a
        // failed QVERIFY returns early from the test.
        backend->release();
        app()->workspaceService()->restoreLocalFileBackend();
    }
    // A copy would release and restore a second time, through the same pointer.
    HeldBackend(const HeldBackend &) = delete;
    HeldBackend &operator=(const HeldBackend &) = delete;
};

// The local backend, recording every path asked to be written: the page must
// not rely on the backend's own refusal of paths that lead out.
class RecordingBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    // Notes the path before forwarding, so a write the local backend goes on to refuse is still on
    // record. The inner block ends the lock before the file is written, which keeps disk work out
    // of the mutex.
    FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) override
    {
        {
            QMutexLocker lock(&m_mutex);
            m_written << path;
        }
        return ForwardingBackend<LocalFileBackend>::write(path, bytes, mode);
    }
    // Returns a copy taken under the lock, so the test can compare it while another thread is
    // adding a path.
    QStringList written()
    {
        QMutexLocker lock(&m_mutex);
        return m_written;
    }

private:
    // Guards m_written, which the writing thread fills and the test's thread reads.
    QMutex m_mutex;
    QStringList m_written;
};

// The local backend refusing every write under a "locked" folder, for root
// as for anyone else.
class LockedFolderBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) override
    {
        // The slashes on both sides make this match a folder in the path: "ws/locked/second.txt"
        // fails, while a file merely named "locked" would pass. The failure's text is what
        // failureMidwayStopsTheWalk later expects to read in the warning box.
        if (path.contains(QLatin1String("/locked/")))
            return FileIoResult::failure(QStringLiteral("permission_denied"), QStringLiteral("locked folder"));
        return ForwardingBackend<LocalFileBackend>::write(path, bytes, mode);
    }
};

// Runs a tool through the registry on behalf of a conversation. The id goes in twice, as an invoke
// option and as an argument, and args is taken by value so the caller's object is not changed. An
// empty id gives a change that belongs to no conversation.
ToolResult call(const QString &name, QJsonObject args, const QString &conversation)
{
    ToolInvokeOptions options;
    options.conversationId = conversation;
    args.insert(QStringLiteral("_conversation_id"), conversation);
    return app()->toolRegistry()->invoke(name, args, options);
}

// Writes through the fs.write tool, so the change is recorded or staged as an agent's would be. It
// reports failure by its result, since QVERIFY cannot return from a function with a value; callers
// wrap it in QVERIFY.
bool write(const QString &path, const QString &content, const QString &conversation)
{
    // The tool writes into existing folders only.
    const QString folder = QFileInfo(app()->workspaceService()->root() + QLatin1Char('/') + path).path();
    // These folders are made here and not by the tool, so a test about folders the agent made has
    // to go through call() instead.
    QDir().mkpath(folder);
    const ToolResult r = call(QStringLiteral("fs.write"),
                              {{QStringLiteral("path"), path}, {QStringLiteral("content"), content}}, conversation);
    // The caller's QVERIFY shows only its own expression, so the tool's reason is printed here.
    if (!r.ok)
        qWarning() << r.errorMessage;
    return r.ok;
}

// Gives the paths in the order the page holds them, so a comparison with a list checks the order
// as well as the members.
QStringList listed(ChatPage *page)
{
    QStringList out;
    for (const FileChangeRecord &r : page->reviewChanges())
        out << r.path;
    return out;
}

// Looks through the page's whole child tree by object name and gives null when no push button has
// it.
QPushButton *button(ChatPage *page, const char *name)
{
    return page->findChild<QPushButton *>(QLatin1String(name));
}

// An empty transcript gives an empty string, which avoids asking for the row at -1.
QString lastLine(ChatPage *page)
{
    auto *transcript = page->findChild<ChatTranscriptView *>();
    return transcript->itemCount() ? transcript->textAt(transcript->itemCount() - 1) : QString();
}

} // namespace

// Drives real chat pages against a temporary workspace. QtTest calls init and cleanup around each
// test and each data row, so every row starts with new conversations, direct writes and an empty
// workspace. A typical test opens a page, changes files through the tools, lets events run so the
// page hears of them, clicks a review button with a ModalAnswer ready, waits until the page is no
// longer busy, then compares disk, pending store and list.
class TestChatReview final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void eachPageListsItsOwn();
    void keepAllActsOnOwnOnly();
    void undoAllAskedFirst_data();
    void undoAllAskedFirst();
    void failureMidwayStopsTheWalk();
    void refusedUndos_data();
    void refusedUndos();
    void createdFileUndone();
    void fileDeletedSinceComesBack();
    void undoLeavesLaterEdits_data();
    void undoLeavesLaterEdits();
    void undoTakesAwayMadeFolders_data();
    void undoTakesAwayMadeFolders();
    void pathsDifferingInCase();
    void seededInStagingOrder();
    void escapeOpensTheLastStagedWrite();
    void headerAndRows();
    void lineCounts_data();
    void lineCounts();
    void applyCode_data();
    void applyCode();
    void applyCodeChecksOffTheGuiThread();
    void citationChecksOffTheGuiThread_data();
    void citationChecksOffTheGuiThread();
    void attachmentChecksOffTheGuiThread_data();
    void attachmentChecksOffTheGuiThread();
    void pictures();

private:
    // The setting has the opposite sense: staging is on when writes are not applied automatically.
    void setStaging(bool staged) { app()->settings()->setAgentAutoApplyWrites(!staged); }

    // Holds both the workspace and the outside folder, and takes them off the disk when the test
    // object goes.
    QTemporaryDir m_dir;
    // A sibling of the workspace root and the target of the link in applyCode, where it must stay
    // empty for refused paths.
    QString m_outside;
    Rig m_rig;
    // Two unrelated conversations and, in m_sub, a sub-agent of the first. Page A must show the
    // changes of m_a and m_sub, page B those of m_b. All three are new for each row.
    QString m_a;
    QString m_b;
    QString m_sub;
};

void TestChatReview::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Links in the temporary path are resolved first, because the tests compare whole absolute
    // paths as strings and a linked temp folder would give two spellings of one file.
    const QString base = QFileInfo(m_dir.path()).canonicalFilePath();
    const QString root = base + QStringLiteral("/ws");
    // Placed next to the root and not in it, so "../" from the workspace lands in a folder the
    // tests can look into.
    m_outside = base + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(root) && QDir().mkpath(m_outside));
    // The services reached through app() are used from here on, so the rig has to be started
    // before the grants below.
    m_rig.start(root);
    for (const char *id : {"fs.read", "fs.write"})
        app()->permissionEngine()->grant(QLatin1String(id), QStringLiteral("session"));
}

void TestChatReview::cleanupTestCase()
{
    m_rig.stop();
}

void TestChatReview::init()
{
    AgentSessionService *sessions = app()->agentSessions();
    m_a = sessions->create(QStringLiteral("A"));
    m_b = sessions->create(QStringLiteral("B"));
    m_sub = sessions->createSubagent(m_a, QStringLiteral("A's helper"));
    // An empty id would make a write count as no conversation's, and the listing tests would then
    // fail for a misleading reason.
    QVERIFY(!m_a.isEmpty() && !m_b.isEmpty() && !m_sub.isEmpty());
    // Direct writes are the starting state; a test that needs staged ones turns staging on itself.
    setStaging(false);
}

void TestChatReview::cleanup()
{
    // Staged writes live in a store shared by the whole run. Left there, they would outlast the
    // files removed below and could turn up in a later test.
    app()->pendingWrites()->clearAll();
    setStaging(false);
    // The root is emptied by removing it, and made again at once because the running workspace
    // still points at this path.
    QDir(m_rig.m_root).removeRecursively();
    QVERIFY(QDir().mkpath(m_rig.m_root));
}

void TestChatReview::eachPageListsItsOwn()
{
    // Both pages are open before the first write, so their lists are built from changes reported
    // as they happen. The page opened at the end covers the other way in, from the pending store.
    auto pageA = m_rig.newPage(m_a);
    auto pageB = m_rig.newPage(m_b);
    QVERIFY(pageA && pageB);
    QVERIFY(write(QStringLiteral("a1.txt"), QStringLiteral("a\n"), m_a));
    QVERIFY(write(QStringLiteral("b1.txt"), QStringLiteral("b\n"), m_b));
    QVERIFY(write(QStringLiteral("s1.txt"), QStringLiteral("s\n"), m_sub));
    // A change no agent made (find and replace, another tool) is no page's.
    QVERIFY(write(QStringLiteral("n1.txt"), QStringLiteral("n\n"), QString()));
    // The writes above went straight to disk; the next two are only staged, which gives each page
    // a mix of both kinds.
    setStaging(true);
    QVERIFY(write(QStringLiteral("a2.txt"), QStringLiteral("a2\n"), m_a));
    QVERIFY(write(QStringLiteral("b2.txt"), QStringLiteral("b2\n"), m_b));
    QCoreApplication::processEvents();
    // Page A shows its own and its sub-agent's changes in the order they were made, across both
    // kinds. The "b" files and n1.txt are absent.
    QCOMPARE(listed(pageA.get()), (QStringList{"a1.txt", "s1.txt", "a2.txt"}));
    QCOMPARE(listed(pageB.get()), (QStringList{"b1.txt", "b2.txt"}));
    // Index 2 is a2.txt, the one change of page A made after staging was turned on.
    QVERIFY(pageA->reviewChanges().at(2).staged);
    // A page opened later finds its staged writes, not another's.
    auto laterB = m_rig.newPage(m_b);
    // b1.txt was already on disk when this page opened, so it does not come back; b2.txt is still
    // waiting in the store.
    QCOMPARE(listed(laterB.get()), QStringList{"b2.txt"});
}

void TestChatReview::keepAllActsOnOwnOnly()
{
    auto pageA = m_rig.newPage(m_a);
    auto pageB = m_rig.newPage(m_b);
    setStaging(true);
    QVERIFY(write(QStringLiteral("k1.txt"), QStringLiteral("one\n"), m_a));
    QVERIFY(write(QStringLiteral("k2.txt"), QStringLiteral("two\n"), m_sub));
    QVERIFY(write(QStringLiteral("other.txt"), QStringLiteral("theirs\n"), m_b));
    QCoreApplication::processEvents();
    // Two of the three staged writes belong to page A: its own and the sub-agent's.
    QCOMPARE(pageA->reviewChanges().size(), 2);
    QTest::mouseClick(button(pageA.get(), "chatReviewKeepAll"), Qt::LeftButton);
    // Keeping goes on after the click has returned, so the test waits on the busy flag before it
    // reads the disk.
    QTRY_VERIFY_WITH_TIMEOUT(!pageA->reviewBusy(), 10000);
    QCOMPARE(readAll(m_rig.ws("k1.txt")), QByteArray("one\n"));
    QCOMPARE(readAll(m_rig.ws("k2.txt")), QByteArray("two\n"));
    // The other conversation's write must be neither applied nor dropped: it is missing on disk
    // and still present in the store.
    QVERIFY(!QFile::exists(m_rig.ws("other.txt")));
    QVERIFY(app()->pendingWrites()->has(m_rig.ws("other.txt")));
    QCoreApplication::processEvents();
    QVERIFY(pageA->reviewChanges().isEmpty());
    // isHidden() asks whether the strip itself was hidden, so the answer does not depend on
    // whether its parents are on screen.
    QVERIFY(pageA->findChild<QWidget *>(QStringLiteral("chatReviewStrip"))->isHidden());
    QCOMPARE(listed(pageB.get()), QStringList{"other.txt"});
}

void TestChatReview::undoAllAskedFirst_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes undoes") << true;
    QTest::newRow("No keeps everything") << false;
}

void TestChatReview::undoAllAskedFirst()
{
    QFETCH(bool, yes);
    // The file exists before the agent writes it, so an undo has "before" to bring back. Otherwise
    // the change would count as a created file.
    writeFile(m_rig.ws("u.txt"), "before\n");
    auto pageA = m_rig.newPage(m_a);
    auto pageB = m_rig.newPage(m_b);
    QVERIFY(write(QStringLiteral("u.txt"), QStringLiteral("after\n"), m_a));
    QVERIFY(write(QStringLiteral("theirs.txt"), QStringLiteral("b\n"), m_b));
    QCoreApplication::processEvents();
    // Has to exist before the click, since the box it answers opens as a result of that click.
    ModalAnswer answer([yes](QMessageBox *box) {
        QCOMPARE(box->windowTitle(), QStringLiteral("Undo All"));
        // With No as the default, pressing Enter by accident discards nothing.
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
        box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    QTest::mouseClick(button(pageA.get(), "chatReviewUndoAll"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!pageA->reviewBusy(), 10000);
    QCOMPARE(answer.count(), 1);
    QCOMPARE(answer.texts().first(), QStringLiteral("Discard every pending agent change?"));
    QCOMPARE(readAll(m_rig.ws("u.txt")), yes ? QByteArray("before\n") : QByteArray("after\n"));
    // After Yes the record goes with the change. After No the one record stays, so the user can
    // still decide.
    QCOMPARE(pageA->reviewChanges().size(), yes ? 0 : 1);
    // The other conversation's write is not touched.
    QCOMPARE(readAll(m_rig.ws("theirs.txt")), QByteArray("b\n"));
    QCOMPARE(listed(pageB.get()), QStringList{"theirs.txt"});
}

void TestChatReview::failureMidwayStopsTheWalk()
{
    // The folder order of the walk matters here: the second of three changes will fail, leaving
    // one before it and one after it to compare.
    QVERIFY(QDir().mkpath(m_rig.ws("locked")));
    writeFile(m_rig.ws("first.txt"), "1\n");
    writeFile(m_rig.ws("locked/second.txt"), "2\n");
    writeFile(m_rig.ws("third.txt"), "3\n");
    auto page = m_rig.newPage(m_a);
    QVERIFY(write(QStringLiteral("first.txt"), QStringLiteral("one\n"), m_a));
    QVERIFY(write(QStringLiteral("locked/second.txt"), QStringLiteral("two\n"), m_a));
    QVERIFY(write(QStringLiteral("third.txt"), QStringLiteral("three\n"), m_a));
    QCoreApplication::processEvents();
    QCOMPARE(page->reviewChanges().size(), 3);
    // A folder that takes no writes stops the write back.
    app()->workspaceService()->setFileBackend(new LockedFolderBackend);
    // The refusing backend goes in only after the three agent writes, as the second of them would
    // have been refused too. The guard brings the local one back even when a check below fails.
    auto local = qScopeGuard([] { app()->workspaceService()->restoreLocalFileBackend(); });
    // Two boxes are expected, the question and then the warning. Only the question has Yes, so the
    // warning falls to the Ok branch.
    ModalAnswer answer([](QMessageBox *box) {
        if (box->windowTitle() == QLatin1String("Undo All") && box->button(QMessageBox::Yes))
            box->button(QMessageBox::Yes)->click();
        else
            box->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(button(page.get(), "chatReviewUndoAll"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    // The second box may come after the busy flag has dropped, so its arrival is waited for
    // separately.
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 2, 10000);
    QVERIFY(!answer.texts().at(1).isEmpty());
    QCOMPARE(answer.texts().at(1), QStringLiteral("locked folder"));
    // first.txt was undone before the failure and stays undone. locked/second.txt keeps the
    // agent's text because its write was refused, and third.txt keeps its own because the walk
    // ended before reaching it.
    QCOMPARE(readAll(m_rig.ws("first.txt")), QByteArray("1\n"));
    QCOMPARE(readAll(m_rig.ws("locked/second.txt")), QByteArray("two\n"));
    QCOMPARE(readAll(m_rig.ws("third.txt")), QByteArray("three\n"));
    // Only the change really undone leaves the list; the failed one and the one not reached stay,
    // so they can be tried again.
    QCOMPARE(listed(page.get()), (QStringList{"locked/second.txt", "third.txt"}));
}

void TestChatReview::refusedUndos_data()
{
    QTest::addColumn<QString>("kind");
    // The bytes the file must still hold after the refused undo, which are the agent's own result.
    QTest::addColumn<QByteArray>("kept");
    QTest::newRow("binary snapshot") << "binary" << QByteArray("text now\n");
    QTest::newRow("fs.apply_patch change") << "patch" << QByteArray("keep\nnew\n");
    QTest::newRow("fs.write_atomic over a file") << "atomic" << QByteArray("whole\n");
}

// An undo that cannot bring the earlier bytes back refuses, never writing
// an empty or cut file over the agent's.
void TestChatReview::refusedUndos()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, kept);
    auto page = m_rig.newPage(m_a);
    if (kind == QLatin1String("binary")) {
        // The length is given because the third byte is zero: read as a C string, the literal
        // would end after two bytes.
        QByteArray binary("\x01\x02\x00\x03", 4);
        writeFile(m_rig.ws("f.bin"), binary);
        QVERIFY(write(QStringLiteral("f.bin"), QStringLiteral("text now\n"), m_a));
    } else if (kind == QLatin1String("patch")) {
        writeFile(m_rig.ws("f.bin"), "keep\nold\n");
        // The patch swaps "old" for "new", so the file goes from "keep\nold\n" to "keep\nnew\n",
        // the value the data row expects to be kept.
        const ToolResult r = call(QStringLiteral("fs.apply_patch"),
                                  {{QStringLiteral("patches"),
                                    QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("f.bin")},
                                                           {QStringLiteral("old_text"), QStringLiteral("old")},
                                                           {QStringLiteral("new_text"), QStringLiteral("new")}}}}},
                                  m_a);
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
    } else {
        writeFile(m_rig.ws("f.bin"), "earlier\n");
        const ToolResult r = call(QStringLiteral("fs.write_atomic"),
                                  {{QStringLiteral("path"), QStringLiteral("f.bin")},
                                   {QStringLiteral("content"), QStringLiteral("whole\n")}},
                                  m_a);
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
    }
    QCoreApplication::processEvents();
    // The change is listed even though it cannot be undone, so the refusal has to come from the
    // undo and not from a missing record.
    QCOMPARE(page->reviewChanges().size(), 1);
    ModalAnswer answer([](QMessageBox *box) {
        if (box->button(QMessageBox::Yes))
            box->button(QMessageBox::Yes)->click();
        else
            box->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(button(page.get(), "chatReviewUndoAll"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    // One box is the Undo All question, the other tells of the refusal.
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 2, 10000);
    // The exact wording is checked for the binary case only; for the other two it is enough that a
    // second box appears.
    if (kind == QLatin1String("binary"))
        QCOMPARE(answer.texts().at(1), QStringLiteral("Cannot revert a binary snapshot."));
    QCOMPARE(readAll(m_rig.ws("f.bin")), kept);
    // A refused undo keeps its record, since the agent's change is still in the file.
    QCOMPARE(page->reviewChanges().size(), 1);
}

void TestChatReview::createdFileUndone()
{
    auto page = m_rig.newPage(m_a);
    QVERIFY(write(QStringLiteral("new/made.txt"), QStringLiteral("made\n"), m_a));
    QCoreApplication::processEvents();
    // This flag tells a new file from a changed one: its undo is to delete the file, not to write
    // an empty earlier text.
    QVERIFY(page->reviewChanges().first().created);
    ModalAnswer answer([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
    QTest::mouseClick(button(page.get(), "chatReviewUndoAll"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    QVERIFY(!QFile::exists(m_rig.ws("new/made.txt")));
    QVERIFY(page->reviewChanges().isEmpty());
}

// A file the agent changed and the user deleted since: Undo All writes the
// earlier text back without a question, since no one's text is written over.
void TestChatReview::fileDeletedSinceComesBack()
{
    writeFile(m_rig.ws("gone.txt"), "before\n");
    auto page = m_rig.newPage(m_a);
    QVERIFY(write(QStringLiteral("gone.txt"), QStringLiteral("agent\n"), m_a));
    QCoreApplication::processEvents();
    QCOMPARE(page->reviewChanges().size(), 1);
    // Removed only after the page has recorded the change, so the undo finds a record whose file
    // is missing.
    QVERIFY(QFile::remove(m_rig.ws("gone.txt")));
    ModalAnswer answer([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
    QTest::mouseClick(button(page.get(), "chatReviewUndoAll"), Qt::LeftButton);
    // Waits on the list and then checks the busy flag: an undo that reported itself done with the
    // record still listed would run into the timeout here.
    QTRY_VERIFY_WITH_TIMEOUT(page->reviewChanges().isEmpty(), 10000);
    QVERIFY(!page->reviewBusy());
    // The one box is the Undo All question. A question about changed files would have made it two.
    QCOMPARE(answer.count(), 1);
    QCOMPARE(readAll(m_rig.ws("gone.txt")), QByteArray("before\n"));
}

void TestChatReview::undoLeavesLaterEdits_data()
{
    // False means the agent created the file, so the earlier state is no file at all.
    QTest::addColumn<bool>("existed");
    QTest::addColumn<QByteArray>("userText");
    QTest::addColumn<bool>("takeEarlier"); // the answer to the question about changed files
    // Four kinds of user edit, each with both answers, give eight rows.
    for (const bool take : {false, true}) {
        const char *answer = take ? ", the earlier text taken" : ", kept";
        QTest::addRow("file edited by the user after the agent%s", answer) << true << QByteArray("mine\n") << take;
        // "AGENT\n" and "agent\n" are both six bytes long, so a comparison by size alone would
        // take the user's edit for the agent's text.
        QTest::addRow("file edited to the same size%s", answer) << true << QByteArray("AGENT\n") << take;
        QTest::addRow("created file the user edited%s", answer) << false << QByteArray("mine\n") << take;
        // An emptied file still exists and counts as the user's edit; it must not be treated like
        // a deleted one.
        QTest::addRow("created file the user emptied%s", answer) << false << QByteArray() << take;
    }
}

// Undo All writes the earlier text back only over the agent's own unasked: a
// file the user changed since is named in a question. Kept, it holds the
// user's text and stays listed; taken, it gets the text from before the
// agent's change. The other files of the walk are undone either way.
void TestChatReview::undoLeavesLaterEdits()
{
    QFETCH(bool, existed);
    QFETCH(QByteArray, userText);
    QFETCH(bool, takeEarlier);
    if (existed)
        writeFile(m_rig.ws("mine.txt"), "before\n");
    // A second file left as the agent wrote it, to show that the question about mine.txt does not
    // hold up or change the undo of the rest.
    writeFile(m_rig.ws("plain.txt"), "plain before\n");
    auto page = m_rig.newPage(m_a);
    QVERIFY(write(QStringLiteral("mine.txt"), QStringLiteral("agent\n"), m_a));
    QVERIFY(write(QStringLiteral("plain.txt"), QStringLiteral("plain agent\n"), m_a));
    QCoreApplication::processEvents();
    QCOMPARE(page->reviewChanges().size(), 2);
    // The user's edit goes straight to disk, past the tools, after the page has recorded the
    // agent's text. That difference is what the undo has to notice.
    writeFile(m_rig.ws("mine.txt"), userText);
    ModalAnswer answer([takeEarlier](QMessageBox *box) {
        // The question about changed files has its own buttons, found by object name. It is tested
        // for first, before the branches that look for the standard Yes and Ok.
        if (box->objectName() == QLatin1String("chatRestoreConflictDialog"))
            box->findChild<QPushButton *>(takeEarlier ? "restoreTakeCheckpoint" : "restoreKeepMine")->click();
        else if (box->button(QMessageBox::Yes))
            box->button(QMessageBox::Yes)->click();
        else
            box->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(button(page.get(), "chatReviewUndoAll"), Qt::LeftButton);
    // Both boxes are waited for first and the busy flag after them, so the checks below do not run
    // between the two questions.
    QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    // The question must name only the file the user changed. The bullet ties the match to a line
    // of the list, not to a mention elsewhere in the text.
    QVERIFY2(answer.texts().at(1).contains(QStringLiteral("\u2022 mine.txt"))
                 && !answer.texts().at(1).contains(QStringLiteral("plain.txt")),
             qPrintable(answer.texts().at(1)));
    QCOMPARE(readAll(m_rig.ws("plain.txt")), QByteArray("plain before\n"));
    if (takeEarlier) {
        // Taking the earlier state restores the old text if there was one. For a file the agent
        // created it means the file goes.
        if (existed)
            QCOMPARE(readAll(m_rig.ws("mine.txt")), QByteArray("before\n"));
        else
            QVERIFY(!QFileInfo::exists(m_rig.ws("mine.txt")));
        QCOMPARE(listed(page.get()), QStringList());
    } else {
        // Keeping leaves the user's bytes as they are, including none at all in the emptied case,
        // and the change stays open in the list.
        QCOMPARE(readAll(m_rig.ws("mine.txt")), userText);
        QCOMPARE(listed(page.get()), QStringList{"mine.txt"});
    }
    // The answer was the user's: no warning follows it.
    QCOMPARE(answer.count(), 2);
}

void TestChatReview::undoTakesAwayMadeFolders_data()
{
    QTest::addColumn<bool>("staged");
    QTest::addColumn<QString>("userFile");
    // Folders that must be gone after the undo; the next column holds paths that must still be
    // there.
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<QStringList>("left");
    for (const bool staged : {false, true}) {
        const char *how = staged ? "staged and discarded: " : "written and undone: ";
        QTest::newRow(qPrintable(QLatin1String(how) + QStringLiteral("two new folders")))
            << staged << QString() << QStringList{"kept/deep", "kept/deep/er"} << QStringList{"kept"};
        // The user's file sits in kept/deep, so the removal stops there: the empty "er" goes,
        // while "deep" stays with other.txt in it.
        QTest::newRow(qPrintable(QLatin1String(how) + QStringLiteral("a new folder the user filled meanwhile")))
            << staged << QStringLiteral("kept/deep/other.txt") << QStringList{"kept/deep/er"}
            << QStringList{"kept", "kept/deep", "kept/deep/other.txt"};
    }
}

// A file the agent created in folders it made takes those folders with it
// when undone, as far as they hold nothing else; a folder that was there
// before stays. A staged write makes its folders at once, so its discard
// takes them away the same way.
void TestChatReview::undoTakesAwayMadeFolders()
{
    QFETCH(bool, staged);
    QFETCH(QString, userFile);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, left);
    // Made before the agent acts, so this folder is not the agent's and has to outlast the undo
    // even when it ends up empty.
    QVERIFY(QDir().mkpath(m_rig.ws("kept")));
    setStaging(staged);
    auto page = m_rig.newPage(m_a);
    // Goes through call() because the write() helper would create the folders itself, and then
    // they would not be ones the tool made.
    const ToolResult r = call(QStringLiteral("Write"),
                              {{QStringLiteral("path"), QStringLiteral("kept/deep/er/made.txt")},
                               {QStringLiteral("contents"), QStringLiteral("made\n")}},
                              m_a);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The two modes differ in the file only: staged, it is not on disk yet, while the folders
    // exist either way.
    QCOMPARE(QFile::exists(m_rig.ws("kept/deep/er/made.txt")), !staged);
    QVERIFY(QFileInfo(m_rig.ws("kept/deep/er")).isDir());
    // The user's file arrives after the agent's write and before the undo, so what the folders
    // hold must be looked at when undoing.
    if (!userFile.isEmpty())
        writeFile(m_rig.ws(userFile), "user\n");
    QCoreApplication::processEvents();
    QCOMPARE(listed(page.get()), QStringList{"kept/deep/er/made.txt"});
    QCOMPARE(page->reviewChanges().constFirst().staged, staged);
    ModalAnswer answer([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
    QTest::mouseClick(button(page.get(), "chatReviewUndoAll"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    QVERIFY(page->reviewChanges().isEmpty());
    // This holds in both modes: a direct write had no entry in the store, and a discarded one must
    // have lost it.
    QVERIFY(!app()->pendingWrites()->has(m_rig.ws("kept/deep/er/made.txt")));
    QVERIFY(!QFile::exists(m_rig.ws("kept/deep/er/made.txt")));
    for (const QString &path : gone)
        QVERIFY2(!QFileInfo::exists(m_rig.ws(path)), qPrintable(path));
    for (const QString &path : left)
        QVERIFY2(QFileInfo::exists(m_rig.ws(path)), qPrintable(path));
}

// Foo.txt and foo.txt are two files on Linux: both are listed and kept.
void TestChatReview::pathsDifferingInCase()
{
    auto page = m_rig.newPage(m_a);
    setStaging(true);
    QVERIFY(write(QStringLiteral("Foo.txt"), QStringLiteral("upper\n"), m_a));
    QVERIFY(write(QStringLiteral("foo.txt"), QStringLiteral("lower\n"), m_a));
    QCoreApplication::processEvents();
    // Two entries prove that the second path did not replace the first, as it would if paths were
    // compared without regard to case.
    QCOMPARE(listed(page.get()), (QStringList{"Foo.txt", "foo.txt"}));
    QTest::mouseClick(button(page.get(), "chatReviewKeepAll"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    // Different texts show that each staged write reached its own file and neither was written
    // over the other.
    QCOMPARE(readAll(m_rig.ws("Foo.txt")), QByteArray("upper\n"));
    QCOMPARE(readAll(m_rig.ws("foo.txt")), QByteArray("lower\n"));
    QVERIFY(page->reviewChanges().isEmpty());
    // Clearing one staged write removes only its own record.
    QVERIFY(write(QStringLiteral("Bar.txt"), QStringLiteral("B\n"), m_a));
    QVERIFY(write(QStringLiteral("bar.txt"), QStringLiteral("b\n"), m_a));
    QCoreApplication::processEvents();
    // Clears through the store and not through the page, so the page has to follow the store's
    // report and drop just the one matching record.
    app()->pendingWrites()->clear(m_rig.ws("bar.txt"));
    QCoreApplication::processEvents();
    QCOMPARE(listed(page.get()), QStringList{"Bar.txt"});
}

void TestChatReview::seededInStagingOrder()
{
    setStaging(true);
    QStringList expected;
    // Counting down from 40 makes the staging order z40, z39, ... z1. A list sorted by name or
    // taken from a hash would come out differently.
    for (int i = 40; i > 0; --i) {
        const QString name = QStringLiteral("z%1.txt").arg(i);
        // Odd numbers go to the conversation and even ones to its sub-agent, so the two have to be
        // merged by staging order, not listed one after the other.
        QVERIFY(write(name, QStringLiteral("x\n"), i % 2 ? m_a : m_sub));
        expected << name;
    }
    QVERIFY(write(QStringLiteral("not-mine.txt"), QStringLiteral("x\n"), m_b));
    // Opened after all the writes, so the whole list has to come from the pending store.
    auto page = m_rig.newPage(m_a);
    QCOMPARE(listed(page.get()), expected);
}

void TestChatReview::escapeOpensTheLastStagedWrite()
{
    setStaging(true);
    // Thirty names, e0.txt to e29.txt: the last one staged is e29.txt, whereas the last by name
    // would be e9.txt.
    for (int i = 0; i < 30; ++i)
        QVERIFY(write(QStringLiteral("e%1.txt").arg(i), QStringLiteral("x\n"), m_a));
    app()->settings()->setPreference(QStringLiteral("cmd_k_escape_focuses_editor"), true);
    // Puts the preference back by storing an invalid QVariant, on an early return as well, so
    // later tests do not inherit the Escape behaviour.
    auto reset = qScopeGuard(
        [] { app()->settings()->setPreference(QStringLiteral("cmd_k_escape_focuses_editor"), QVariant()); });
    auto page = m_rig.newPage(m_a);
    // The page does not open files itself but asks by this signal, whose first argument is the
    // absolute path.
    QSignalSpy open(page.get(), &ChatPage::openCitationRequested);
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    prompt->setFocus();
    QTest::keyClick(prompt, Qt::Key_Escape);
    QCOMPARE(open.size(), 1);
    QCOMPARE(open.first().first().toString(), m_rig.ws("e29.txt"));
}

void TestChatReview::headerAndRows()
{
    auto page = m_rig.newPage(m_a);
    auto *header = page->findChild<QWidget *>(QStringLiteral("chatReviewHeader"));
    auto *title = page->findChild<QLabel *>(QStringLiteral("chatReviewTitle"));
    auto *chevron = page->findChild<QToolButton *>(QStringLiteral("chatReviewChevron"));
    auto *list = page->findChild<QWidget *>(QStringLiteral("chatReviewList"));
    QVERIFY(write(QStringLiteral("src/one.cpp"), QStringLiteral("a\nb\n"), m_a));
    QCoreApplication::processEvents();
    // A single change is titled by its bare file name, with the path inside the workspace left to
    // the tooltip.
    QCOMPARE(title->text(), QStringLiteral("one.cpp"));
    QCOMPARE(title->toolTip(), QStringLiteral("src/one.cpp"));
    QVERIFY(chevron->isHidden());
    // One record: a click on the header does nothing.
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() / 2, header->height() / 2));
    QVERIFY(!page->reviewExpanded());
    QVERIFY(list->isHidden());

    QVERIFY(write(QStringLiteral("src/two.cpp"), QStringLiteral("c\n"), m_a));
    QCoreApplication::processEvents();
    // From the second change on, the title becomes a count and the chevron appears, but the list
    // stays closed until it is asked for.
    QCOMPARE(title->text(), QStringLiteral("2 file(s)"));
    QVERIFY(!chevron->isHidden());
    QVERIFY(list->isHidden());
    // Aims at the title's place in the header, to show that the label does not swallow the click
    // that opens the list.
    QTest::mouseClick(header, Qt::LeftButton, {}, title->geometry().center());
    QVERIFY(page->reviewExpanded());
    QVERIFY(!list->isHidden());
    QList<QWidget *> rows;
    for (QWidget *w : list->findChildren<QWidget *>(QStringLiteral("chatReviewFileRow"))) {
        // A widget taken out of a layout remains a child of its parent until it is deleted, so
        // only rows the layout still holds are counted.
        if (list->layout()->indexOf(w) >= 0)
            rows << w;
    }
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(1)->findChild<QLabel *>(QStringLiteral("chatReviewFileName"))->text(), QStringLiteral("two.cpp"));
    // A click on a row opens its file.
    QSignalSpy open(page.get(), &ChatPage::openCitationRequested);
    QTest::mouseClick(rows.at(1), Qt::LeftButton);
    QCOMPARE(open.size(), 1);
    QCOMPARE(open.first().at(0).toString(), m_rig.ws("src/two.cpp"));
    // The second argument is the line to open at; a click on a row asks for the first.
    QCOMPARE(open.first().at(1).toInt(), 1);
    // A click on the Keep All button is the button's, not the header's.
    QTest::mouseClick(chevron, Qt::LeftButton);
    // The list is closed first, so an expanded list after the Keep All click could only mean that
    // the header had taken that click too.
    QVERIFY(!page->reviewExpanded());
    QTest::mouseClick(button(page.get(), "chatReviewKeepAll"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    QVERIFY(!page->reviewExpanded());
    QVERIFY(page->reviewChanges().isEmpty());
}

void TestChatReview::lineCounts_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("added");
    QTest::addColumn<int>("removed");
    // Changing "b" to "B" counts as one line removed and one added, not as a kind of its own.
    QTest::newRow("one line changed") << "a\nb\nc\n" << "a\nB\nc\n" << 1 << 1;
    QTest::newRow("lines added") << "x\n" << "x\n1\n2\n3\n" << 3 << 0;
    // Here 90001 and 90000 characters on one line give zero for both counts, though the texts
    // differ, so neither number is shown.
    QTest::newRow("too large to diff") << QString(90001, 'a') << QString(90000, 'b') << 0 << 0;
}

void TestChatReview::lineCounts()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, added);
    QFETCH(int, removed);
    // The record is filled in by hand, with no tool and no file behind it, since the counts depend
    // on the two texts alone.
    FileChangeRecord record;
    record.path = QStringLiteral("f.txt");
    record.absolutePath = m_rig.ws("f.txt");
    record.before = before;
    record.after = after;
    QCOMPARE(ChatPage::reviewLineCounts(record), qMakePair(added, removed));
    // Empty services are enough for this page, because the record is put in directly.
    ChatPage page(UiServices{}, QStringLiteral("none"));
    page.upsertReviewChange(record);
    auto *add = page.findChild<QLabel *>(QStringLiteral("chatReviewStatsAdd"));
    auto *del = page.findChild<QLabel *>(QStringLiteral("chatReviewStatsDel"));
    // A zero count hides its label instead of showing "+0".
    QCOMPARE(add->isHidden(), added == 0);
    QCOMPARE(del->isHidden(), removed == 0);
    if (added)
        QCOMPARE(add->text(), QStringLiteral("+%1").arg(added));
    // The sign is U+2212, the true minus, so a plain hyphen would not match.
    if (removed)
        QCOMPARE(del->text(), QStringLiteral("\u2212%1").arg(removed));
}

void TestChatReview::applyCode_data()
{
    QTest::addColumn<QString>("path");
    // The file expected, relative to the folder that holds both the root and the outside folder,
    // hence the leading "ws/". Empty means the path must be refused.
    QTest::addColumn<QString>("written");
    QTest::newRow("inside the workspace") << "src/main.cpp" << "ws/src/main.cpp";
    QTest::newRow("into a new folder") << "fresh/deeper/x.txt" << "ws/fresh/deeper/x.txt";
    QTest::newRow("up out of the root") << "../x.txt" << "";
    QTest::newRow("two levels up") << "../../.bashrc" << "";
    // OUTSIDE is replaced by the real outside folder in the test body.
    QTest::newRow("an outside absolute path") << "OUTSIDE/abs.txt" << "";
    // "out" is a link to the outside folder and "new" does not exist below it. The text of the
    // path stays within the root, so only resolving the link shows where it leads.
    QTest::newRow("through a link leading out") << "out/new/x.txt" << "";
    // A name that looks like a switch is an ordinary file name here and is written as such.
    QTest::newRow("option-like name") << "--force" << "ws/--force";
    // The name as given: a blank at its end is part of it.
    QTest::newRow("a name ending in a no-break space")
        << QStringLiteral("src/x.txt\u00a0") << QStringLiteral("ws/src/x.txt\u00a0");
    QTest::newRow("into a new folder, a name ending in a no-break space")
        << QStringLiteral("fresh/x.txt\u00a0") << QStringLiteral("ws/fresh/x.txt\u00a0");
    QTest::newRow("into a new folder, a name ending in a line separator")
        << QStringLiteral("fresh/x.txt\u2028") << QStringLiteral("ws/fresh/x.txt\u2028");
    // Refused outright: neither expanded to the home folder nor taken as a folder named "~" in the
    // workspace.
    QTest::newRow("the home folder") << "~/x.txt" << "";
}

void TestChatReview::applyCode()
{
    QFETCH(QString, path);
    QFETCH(QString, written);
    // Only "src" is made beforehand; the rows with "fresh" need their folders created by the apply
    // itself.
    QVERIFY(QDir().mkpath(m_rig.ws("src")));
    QVERIFY(QFile::link(m_outside, m_rig.ws("out")));
    if (path.startsWith(QLatin1String("OUTSIDE/")))
        path.replace(QLatin1String("OUTSIDE"), m_outside);
    // The raw pointer is kept so the test can ask afterwards which writes were requested.
    auto *backend = new RecordingBackend;
    app()->workspaceService()->setFileBackend(backend);
    auto restore = qScopeGuard([] { app()->workspaceService()->restoreLocalFileBackend(); });
    auto page = m_rig.newPage(m_a);
    QSignalSpy applied(page.get(), &ChatPage::fileAppliedRequested);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    // Counted before the request, because a refusal shows as a new row in the transcript.
    const int rows = transcript->itemCount();
    // Emitting the transcript's signal stands in for a click on the code block's apply.
    emit transcript->applyCodeRequested(path, QStringLiteral("int main() {}\n"));
    const QString base = QFileInfo(m_rig.m_root).path();
    if (!written.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, 10000);
        // The signal must carry the full path with the name exactly as given, including a trailing
        // no-break space or line separator.
        QCOMPARE(applied.first().first().toString(), base + QLatin1Char('/') + written);
        QCOMPARE(readAll(base + QLatin1Char('/') + written), QByteArray("int main() {}\n"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(transcript->itemCount() > rows, 10000);
        QVERIFY2(lastLine(page.get()).startsWith(QStringLiteral("Apply failed: ")), qPrintable(lastLine(page.get())));
        QVERIFY(applied.isEmpty());
        // Stricter than looking at the disk: a write that was asked for and then refused by the
        // backend would also fail here.
        QCOMPARE(backend->written(), QStringList());
        // This is where "../x.txt" would have landed.
        QVERIFY(!QFile::exists(base + QStringLiteral("/x.txt")));
        QVERIFY(QDir(m_outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }
    // Removes the link itself and leaves the outside folder it points to.
    QFile::remove(m_rig.ws("out"));
}

void TestChatReview::applyCodeChecksOffTheGuiThread()
{
    QVERIFY(QDir().mkpath(m_rig.ws("held")));
    // Declared before the page, so the page is destroyed first and the backend is released and
    // swapped back after it.
    const HeldBackend held;
    HeldStatBackend *backend = held.backend;
    auto page = m_rig.newPage(m_a);
    QSignalSpy applied(page.get(), &ChatPage::fileAppliedRequested);
    const GuiTicker ticker;
    emit page->findChild<ChatTranscriptView *>()->applyCodeRequested(QStringLiteral("held/x.txt"),
                                                                      QStringLiteral("x\n"));
    // The check waits on the backend while the GUI thread runs on.
    QTRY_VERIFY_WITH_TIMEOUT(!backend->threads().isEmpty(), 10000);
    // The backend notes the thread of its stats; the GUI thread among them would mean the window
    // freezes on a slow disk.
    QVERIFY(!backend->threads().contains(QThread::currentThread()));
    // Five more ticks while the stat is still held show that the event loop keeps turning and is
    // not merely late.
    const int before = ticker.ticks();
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= before + 5, 10000);
    // While the check has no answer, the page must not report the file as applied.
    QVERIFY(applied.isEmpty());
    backend->release();
    QTRY_COMPARE_WITH_TIMEOUT(applied.size(), 1, 10000);
    QCOMPARE(applied.first().first().toString(), m_rig.ws("held/x.txt"));
    QCOMPARE(readAll(m_rig.ws("held/x.txt")), QByteArray("x\n"));
}

void TestChatReview::citationChecksOffTheGuiThread_data()
{
    QTest::addColumn<QStringList>("clicked");
    QTest::addColumn<QString>("opened");
    QTest::newRow("a click opens its file once the check answers") << QStringList{"held/a.cpp"} << "held/a.cpp";
    // Both checks are held together, so both answers arrive after the later click and the first
    // must be discarded.
    QTest::newRow("a later click drops the earlier one's answer")
        << QStringList{"held/a.cpp", "held/b.cpp"} << "held/b.cpp";
}

void TestChatReview::citationChecksOffTheGuiThread()
{
    QFETCH(QStringList, clicked);
    QFETCH(QString, opened);
    QVERIFY(QDir().mkpath(m_rig.ws("held")));
    const HeldBackend held;
    HeldStatBackend *backend = held.backend;
    auto page = m_rig.newPage(m_a);
    QSignalSpy open(page.get(), &ChatPage::openCitationRequested);
    const GuiTicker ticker;
    for (const QString &path : clicked) {
        // The link carries the path and the line as query items; the 7 must come out again as the
        // signal's second argument.
        emit page->findChild<ChatTranscriptView *>()->citationClicked(
            QUrl(QStringLiteral("vorlex://file?path=%1&line=7").arg(path)));
    }
    // The path check waits on the backend while the GUI thread runs on.
    QTRY_VERIFY_WITH_TIMEOUT(!backend->threads().isEmpty(), 10000);
    QVERIFY(!backend->threads().contains(QThread::currentThread()));
    const int before = ticker.ticks();
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= before + 5, 10000);
    QVERIFY(open.isEmpty());
    backend->release();
    QTRY_COMPARE_WITH_TIMEOUT(open.size(), 1, 10000);
    // The dropped click's check may still be running. Waiting for the pool and then delivering the
    // posted events gives its answer the chance to open a second file, which the next comparison
    // would catch.
    QVERIFY(AsyncWork::pool()->waitForDone(10000));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(open.size(), 1);
    QCOMPARE(open.first().at(0).toString(), m_rig.ws(opened));
    QCOMPARE(open.first().at(1).toInt(), 7);
}

void TestChatReview::attachmentChecksOffTheGuiThread_data()
{
    QTest::addColumn<bool>("send");
    // True holds the very check that attaching makes. False lets the attaching finish and holds
    // only what the turn asks for when it is sent.
    QTest::addColumn<bool>("heldAtAttach");
    // Typed into the composer while the turn's files are read.
    QTest::addColumn<QString>("typedMeanwhile");
    // A prompt of files only whose file is taken off the composer while it
    // is read: the prompt has left with it all the same.
    QTest::addColumn<bool>("filesOnlyRemovedMeanwhile");
    QTest::newRow("attaching a file") << false << true << QString() << false;
    QTest::newRow("a turn starts after its attachment's check") << true << true << QString() << false;
    QTest::newRow("a turn's attached files are read on the pool") << true << false << QString() << false;
    QTest::newRow("text typed while the files are read stays") << true << false << QStringLiteral(" and b.txt") << false;
    QTest::newRow("files only, removed while read, still leave") << true << false << QString() << true;
}

void TestChatReview::attachmentChecksOffTheGuiThread()
{
    QFETCH(bool, send);
    QFETCH(bool, heldAtAttach);
    QFETCH(QString, typedMeanwhile);
    QFETCH(bool, filesOnlyRemovedMeanwhile);
    QVERIFY(QDir().mkpath(m_rig.ws("held")));
    writeFile(m_rig.ws("held/a.txt"), "held words\n");
    const HeldBackend held;
    HeldStatBackend *backend = held.backend;
    auto page = m_rig.newPage(m_a);
    const GuiTicker ticker;
    // Attaches with the backend open and drains the pool before holding again, so that the stats
    // seen from here on come from sending the turn.
    if (!heldAtAttach) {
        backend->release();
        page->attachFile(QStringLiteral("held/a.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(page->attachments(), QStringList{m_rig.ws("held/a.txt")}, 10000);
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        backend->hold();
    }
    // The attaching may already have left entries in this list, so the wait below looks for growth
    // beyond this count, not for a list that is not empty.
    const qsizetype asked = backend->threads().size();
    if (heldAtAttach)
        page->attachFile(QStringLiteral("held/a.txt"));
    // The number of turns begun so far, against which the test sees first that none starts early
    // and then that exactly one does.
    const int streams = m_rig.streams();
    if (send) {
        auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
        prompt->setFocus();
        // In the files-only row Return is pressed on an empty prompt, with the attachment as the
        // only thing to send.
        if (!filesOnlyRemovedMeanwhile)
            QTest::keyClicks(prompt, QStringLiteral("read it"));
        QTest::keyClick(prompt, Qt::Key_Return);
    }
    // The check waits on the backend while the GUI thread runs on.
    QTRY_VERIFY_WITH_TIMEOUT(backend->threads().size() > asked, 10000);
    QVERIFY(!backend->threads().contains(QThread::currentThread()));
    const int before = ticker.ticks();
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= before + 5, 10000);
    // Until the files are read the turn has not begun: the page is not busy and no stream was
    // opened.
    QVERIFY(!page->isBusy());
    QCOMPARE(m_rig.streams(), streams);
    // A file whose check has no answer yet is not shown as attached.
    if (heldAtAttach)
        QVERIFY(page->attachments().isEmpty());
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    if (!typedMeanwhile.isEmpty())
        QTest::keyClicks(prompt, typedMeanwhile);
    if (filesOnlyRemovedMeanwhile) {
        // Takes the file off the composer while its read is still held. The turn was already sent
        // with it, so the prompt checked below must contain it all the same.
        auto *close = page->findChild<QToolButton *>(QStringLiteral("chatContextPillClose"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(page->attachments().isEmpty());
    }
    backend->release();
    if (!send) {
        QTRY_COMPARE_WITH_TIMEOUT(page->attachments(), QStringList{m_rig.ws("held/a.txt")}, 10000);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.streams(), streams + 1, 10000);
    const QString task = page->activeTaskId();
    QVERIFY(!task.isEmpty());
    const QString sent = m_rig.promptOf(task);
    // The file's text goes ahead of the typed words, under its path inside the workspace.
    QVERIFY2(sent.startsWith(QStringLiteral("Context files:\n- @file held/a.txt\n```\nheld words\n")),
             qPrintable(sent));
    // With no typed words the prompt ends in a standing request instead. Text typed during the
    // read does not get in: the prompt still ends with "read it".
    QVERIFY2(sent.endsWith(filesOnlyRemovedMeanwhile ? QStringLiteral("Please review the attached files.")
                                                      : QStringLiteral("read it")),
             qPrintable(sent));
    QVERIFY(page->attachments().isEmpty());
    // What the prompt took leaves the composer; what came after stays.
    QCOMPARE(prompt->toPlainText(), typedMeanwhile.isEmpty() ? QString() : QStringLiteral("read it") + typedMeanwhile);
    // Ends the turn started here, so no running stream is carried into the next test.
    m_rig.endTurn(streams + 1, task);
}

void TestChatReview::pictures()
{
    auto page = m_rig.newPage(m_a, 560);
    QVERIFY(write(QStringLiteral("src/parser.cpp"), QStringLiteral("int a;\nint b;\n"), m_a));
    QVERIFY(write(QStringLiteral("src/parser.h"), QStringLiteral("#pragma once\n"), m_a));
    // One of the three changes comes from the sub-agent, so the pictures show the strip with both
    // kinds of origin.
    QVERIFY(write(QStringLiteral("README.md"), QStringLiteral("# Title\n"), m_sub));
    QCoreApplication::processEvents();
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("review-strip-collapsed")));
    QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("chatReviewChevron")), Qt::LeftButton);
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("review-strip-expanded")));
    // The question of Undo All, pictured while it is open, in the theme as
    // the program applies it (its sheet and its style, which draws the sign).
    app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    // The picture is taken inside the answer, since the box is open only then. Answering No keeps
    // the three changes for the last picture.
    ModalAnswer answer([](QMessageBox *box) {
        QVERIFY(TestShots::save(box, QStringLiteral("chat"), QStringLiteral("review-undo-all-question")));
        box->button(QMessageBox::No)->click();
    });
    QTest::mouseClick(button(page.get(), "chatReviewUndoAll"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->reviewBusy(), 10000);
    QCOMPARE(answer.count(), 1);
    // Persian is written from right to left, which mirrors the layout. The events run before the
    // strip is refreshed, so the picture shows the new direction.
    app()->settings()->setLanguage(QStringLiteral("fa_IR"));
    QCoreApplication::processEvents();
    page->refreshReviewStrip();
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("review-strip-expanded-rtl")));
    // The setting belongs to the shared application, so the language is put back for whatever runs
    // next.
    app()->settings()->setLanguage(QStringLiteral("en"));
}

// The moc output is included after this because the class with Q_OBJECT is defined in a source
// file, not in a header.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatReview)
#include "tst_chatreview.moc"
