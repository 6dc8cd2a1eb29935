// The composer's @-mentions on a real application: the path index of a temp
// workspace (ignored, hidden and always-skipped folders), real PTY terminals,
// other conversations, the git and browser entries, the popup driven by
// typed keys, and a remote workspace that offers no paths.

#include "core/chat/agentmodestore.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/chat/chatpagerig.h"
#include "ui/chat/mentionpopup.h"

#include <QListWidget>

using namespace ChatRig;

namespace {

// Takes its file access from the local backend and overrides nothing but isRemote(), so the page
// goes down its remote path without a second host.
class RemoteLookingBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    bool isRemote() const override { return true; }
};

// Keeps the order of the entries it is given, so a comparison with a literal list checks the
// sorting of a group as well as its content.
QStringList labelsOf(const QList<MentionEntry> &entries, int kind)
{
    QStringList out;
    for (const MentionEntry &e : entries) {
        if (e.kind == kind)
            out << e.label;
    }
    return out;
}

// Group titles are ordinary entries of kind Header placed among the others, so the same filter
// gives the groups in the order the popup shows them.
QStringList headersOf(const QList<MentionEntry> &entries)
{
    return labelsOf(entries, MentionEntry::Header);
}

} // namespace

// The slots share one temporary repository, two open terminals and the conversations made in
// initTestCase(), while each slot builds a page of its own. Qt Test runs private slots in the
// order they are declared here, so a slot that changes the workspace or a preference has to put it
// back for the ones after it.
class TestChatMentions final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void indexSkipsIgnoredHiddenAndSkipped();
    void candidates_data();
    void candidates();
    void pathCandidatesAreCapped();
    void typedPopup();
    void popupHidesOnSpaceAndCursor();
    void autocompleteOff();
    void remoteWorkspaceOffersNoPaths();
    void pictures();
    // Last: switching workspaces ends the terminals.
    void staleIndexBuildIsDropped();

private:
    // Gives a page whose path index is already filled, or null when that takes longer than 10
    // seconds; callers check it before use.
    std::unique_ptr<ChatPage> indexedPage();

    QTemporaryDir m_repo;
    QTemporaryDir m_upstream;
    ModelServiceTest::ModelService m_service;
    // m_conversation is the chat the pages open, and m_other is the one offered to it as a
    // mention.
    QString m_conversation;
    QString m_other;
    // Session ids, not titles: a mention's target is compared with them.
    QStringList m_terminals;
};

void TestChatMentions::initTestCase()
{
    QVERIFY(m_repo.isValid() && m_upstream.isValid());
    QVERIFY(makeRepo(m_repo.path(), m_upstream.path()));
    const QDir root(m_repo.path());
    // These two rules keep build/out.o and trace.log out of the index. The files in .hidden and
    // node_modules match neither rule, so their absence checks the separate handling of hidden and
    // skipped folders.
    writeFile(root.filePath(".gitignore"), "build/\n*.log\n");
    writeFile(root.filePath("src/app/main.cpp"), "int main() {}\n");
    writeFile(root.filePath("src/app/browser_window.cpp"), "\n");
    writeFile(root.filePath("src/Zeta.h"), "\n");
    writeFile(root.filePath("docs/guide.md"), "\n");
    writeFile(root.filePath("build/out.o"), "\n");
    writeFile(root.filePath("trace.log"), "\n");
    writeFile(root.filePath(".hidden/secret.txt"), "\n");
    writeFile(root.filePath("node_modules/pkg/index.js"), "\n");
    // The backend starts once the whole tree is on disk, so the workspace has its final content
    // from the start.
    QVERIFY(startBackend(m_service, m_repo.path()));
    m_conversation = app()->agentSessions()->create(QStringLiteral("Mentions"));
    m_other = app()->agentSessions()->create(QStringLiteral("Browser crash hunt"));
    // The archived chat and the subagent below exist to be left out: the expected chats name
    // m_other alone.
    const QString archived = app()->agentSessions()->create(QStringLiteral("Archived chat"));
    QVERIFY(app()->agentSessions()->archive(archived));
    (void)app()->agentSessions()->createSubagent(m_other, QStringLiteral("Sub agent chat"));
    // Neither title contains "ter", which lets a query for it show that the group's own name
    // matches too.
    for (const char *title : {"build shell", "logs"}) {
        QString error;
        TerminalSession *session = app()->terminalSessions()->create(&error);
        QVERIFY2(session, qPrintable(error));
        QVERIFY(app()->terminalSessions()->rename(session->id(), QLatin1String(title)));
        m_terminals << session->id();
    }
}

void TestChatMentions::cleanupTestCase()
{
    app()->terminalSessions()->closeAll();
}

std::unique_ptr<ChatPage> TestChatMentions::indexedPage()
{
    auto page = newPage(m_conversation);
    // The index is filled in the background, so an empty list just after the page opens means
    // nothing yet.
    if (page && !QTest::qWaitFor([&] { return !page->mentionIndex().isEmpty(); }, 10000))
        return nullptr;
    return page;
}

void TestChatMentions::indexSkipsIgnoredHiddenAndSkipped()
{
    auto page = indexedPage();
    QVERIFY(page);
    // Folders come first, then files, and both are sorted without regard to case. A case-sensitive
    // sort would put README.md ahead of docs/guide.md and src/Zeta.h ahead of src/app/main.cpp.
    const QStringList expected{"docs/", "src/", "src/app/", "docs/guide.md", "notes.txt", "README.md",
                               "src/app/browser_window.cpp", "src/app/main.cpp", "src/Zeta.h"};
    QCOMPARE(page->mentionIndex(), expected);
}

void TestChatMentions::candidates_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("headers");
    // Folder labels followed by file labels, the way candidates() joins the two lists.
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("terminals");
    QTest::addColumn<QStringList>("chats");
    const QStringList all{"build shell", "logs"};
    QTest::newRow("empty query: every group")
        << "" << QStringList{"Folders", "Files", "Terminals", "Chats", "Git", "Browser"}
        << QStringList{"docs/", "src/", "src/app/", "docs/guide.md", "notes.txt", "README.md",
                       "src/app/browser_window.cpp", "src/app/main.cpp", "src/Zeta.h"}
        << all << QStringList{"Browser crash hunt"};
    // Matches a file name, a chat title and the browser entry at once. Groups without a match lose
    // their header as well, so Folders, Terminals and Git are missing.
    QTest::newRow("bro: browser and matching labels")
        << "bro" << QStringList{"Files", "Chats", "Browser"} << QStringList{"src/app/browser_window.cpp"}
        << QStringList{} << QStringList{"Browser crash hunt"};
    // No terminal title holds these letters; the group's name matches and brings in both
    // terminals.
    QTest::newRow("ter: every terminal") << "ter" << QStringList{"Terminals"} << QStringList{} << all
                                         << QStringList{};
    QTest::newRow("git") << "git" << QStringList{"Git"} << QStringList{} << QStringList{}
                         << QStringList{};
    QTest::newRow("working") << "working" << QStringList{"Git"} << QStringList{} << QStringList{} << QStringList{};
    // Typed in capitals to show that case is ignored: it finds main.cpp and the "Main" in the
    // label of the branch diff.
    QTest::newRow("main") << "MAIN" << QStringList{"Files", "Git"} << QStringList{"src/app/main.cpp"}
                          << QStringList{} << QStringList{};
    // Here a title matches instead of the group's name, so the other terminal stays out.
    QTest::newRow("terminal label") << "logs" << QStringList{"Terminals"} << QStringList{} << QStringList{"logs"}
                                    << QStringList{};
    QTest::newRow("nothing matches") << "qqq" << QStringList{} << QStringList{} << QStringList{} << QStringList{};
}

void TestChatMentions::candidates()
{
    QFETCH(QString, query);
    QFETCH(QStringList, headers);
    QFETCH(QStringList, paths);
    QFETCH(QStringList, terminals);
    QFETCH(QStringList, chats);
    auto page = indexedPage();
    QVERIFY(page);
    const QList<MentionEntry> entries = page->mentionCandidates(query);
    // Compares order as well as presence, since labelsOf() keeps the sequence of the list.
    QCOMPARE(headersOf(entries), headers);
    QCOMPARE(labelsOf(entries, MentionEntry::Folder) + labelsOf(entries, MentionEntry::File), paths);
    QStringList shownTerminals = labelsOf(entries, MentionEntry::Terminal);
    QCOMPARE(shownTerminals, terminals);
    QCOMPARE(labelsOf(entries, MentionEntry::Conversation), chats);
    // Labels alone could hide a wrong target. A terminal has to carry the id of a session made in
    // initTestCase(), and a chat the id of m_other.
    for (const MentionEntry &e : entries) {
        if (e.kind == MentionEntry::Terminal) {
            QVERIFY(m_terminals.contains(e.target));
            QCOMPARE(e.detail, QStringLiteral("Terminal"));
        }
        if (e.kind == MentionEntry::Conversation)
            QCOMPARE(e.target, m_other);
        if (e.kind == MentionEntry::WorkingStateDiff)
            QCOMPARE(e.insertText, QStringLiteral("Commit (Diff of Working State)"));
    }
}

void TestChatMentions::pathCandidatesAreCapped()
{
    const QDir root(m_repo.path());
    // Two digits with a leading zero make the alphabetical order the numeric one, so file00 to
    // file34 are the first 35.
    for (int i = 0; i < 50; ++i)
        writeFile(root.filePath(QStringLiteral("many/file%1.txt").arg(i, 2, 10, QLatin1Char('0'))), "\n");
    auto page = newPage(m_conversation);
    QVERIFY(page);
    // A new page builds its own index. Waiting for the last file, not just for any content, shows
    // that the walk has taken in the new folder.
    QTRY_VERIFY_WITH_TIMEOUT(page->mentionIndex().contains(QStringLiteral("many/file49.txt")), 10000);
    const QList<MentionEntry> entries = page->mentionCandidates(QStringLiteral("many/"));
    // Folders and files count towards one cap: "many/" and 35 of its 50 files make 36 entries.
    QCOMPARE(labelsOf(entries, MentionEntry::Folder) + labelsOf(entries, MentionEntry::File),
             [] {
                 QStringList out{"many/"};
                 for (int i = 0; i < 35; ++i)
                     out << QStringLiteral("many/file%1.txt").arg(i, 2, 10, QLatin1Char('0'));
                 return out;
             }());
    // Later slots use the same repository, so the extra folder must not stay in their index.
    QDir(root.filePath("many")).removeRecursively();
}

void TestChatMentions::typedPopup()
{
    auto page = indexedPage();
    QVERIFY(page);
    QPlainTextEdit *edit = prompt(page.get());
    edit->setFocus();
    auto *popup = page->findChild<MentionPopup *>(QStringLiteral("mentionPopup"));
    // Lower case finds src/Zeta.h, as the match ignores case.
    QTest::keyClicks(edit, QStringLiteral("look at @zeta"));
    QTRY_VERIFY_WITH_TIMEOUT(popup->isOpen(), 10000);
    QCOMPARE(labelsOf(popup->entries(), MentionEntry::File), QStringList{"src/Zeta.h"});
    // Return takes the mention and sends nothing.
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(!popup->isOpen());
    QVERIFY(!page->isBusy());
    // The typed "@zeta" is replaced as a whole and a blank follows, so the next word can be typed
    // at once.
    QCOMPARE(edit->toPlainText(), QStringLiteral("look at @src/Zeta.h "));
    // The mention text is relative to the workspace, the attachment an absolute path, and it
    // arrives only after a check in the background.
    QTRY_COMPARE_WITH_TIMEOUT(page->attachments(), QStringList{QDir(m_repo.path()).filePath("src/Zeta.h")}, 10000);
    // Down then Tab: the second selectable row of the Git group.
    QTest::keyClicks(edit, QStringLiteral("@working"));
    QTRY_VERIFY_WITH_TIMEOUT(popup->isOpen(), 10000);
    // "working" opens the list on the commit entry; one step down reaches the branch entry, and
    // Tab applies it as Return did before.
    QTest::keyClick(edit, Qt::Key_Down);
    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(edit->toPlainText(), QStringLiteral("look at @src/Zeta.h @Branch (Diff with Main) "));
    // Two mentions were taken but one is counted, because the file became an attachment instead.
    QCOMPARE(page->appliedMentions().size(), 1);
    QCOMPARE(page->appliedMentions().first().kind, int(MentionEntry::BranchDiff));
    // Escape closes the popup and leaves the text.
    QTest::keyClicks(edit, QStringLiteral("@lo"));
    QTRY_VERIFY_WITH_TIMEOUT(popup->isOpen(), 10000);
    QTest::keyClick(edit, Qt::Key_Escape);
    QVERIFY(!popup->isOpen());
    QVERIFY(edit->toPlainText().endsWith(QLatin1String("@lo")));
}

void TestChatMentions::popupHidesOnSpaceAndCursor()
{
    auto page = indexedPage();
    QVERIFY(page);
    QPlainTextEdit *edit = prompt(page.get());
    edit->setFocus();
    auto *popup = page->findChild<MentionPopup *>(QStringLiteral("mentionPopup"));
    QTest::keyClicks(edit, QStringLiteral("x @src"));
    QTRY_VERIFY_WITH_TIMEOUT(popup->isOpen(), 10000);
    // A blank ends the word after the "@"; deleting it puts the cursor back into the mention and
    // the popup opens again.
    QTest::keyClick(edit, Qt::Key_Space);
    QVERIFY(!popup->isOpen());
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTRY_VERIFY_WITH_TIMEOUT(popup->isOpen(), 10000);
    // The cursor moved before the "@" closes it.
    QTest::keyClick(edit, Qt::Key_Home);
    QVERIFY(!popup->isOpen());
    // No "@" before the cursor: applying changes nothing.
    MentionEntry browser;
    browser.kind = MentionEntry::Browser;
    browser.label = QStringLiteral("Browser");
    const QString before = edit->toPlainText();
    // The signal is emitted by hand on the closed popup. The cursor still stands at the start of
    // the line, so there is no "@" to replace.
    emit popup->entryActivated(browser);
    QCOMPARE(edit->toPlainText(), before);
    QVERIFY(page->appliedMentions().isEmpty());
}

void TestChatMentions::autocompleteOff()
{
    // The preference belongs to the shared application, not to the page, so the slot resets it
    // with an empty QVariant at its end.
    app()->settings()->setPreference(QStringLiteral("agent_autocomplete"), false);
    auto page = indexedPage();
    QVERIFY(page);
    QPlainTextEdit *edit = prompt(page.get());
    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("@"));
    // Gives a popup that would open from the event loop its chance before the check.
    QCoreApplication::processEvents();
    QVERIFY(!page->findChild<MentionPopup *>(QStringLiteral("mentionPopup"))->isOpen());
    app()->settings()->setPreference(QStringLiteral("agent_autocomplete"), QVariant());
}

void TestChatMentions::remoteWorkspaceOffersNoPaths()
{
    // The workspace owns the backend and drops it when the local one returns.
    app()->workspaceService()->setFileBackend(new RemoteLookingBackend);
    // Built while the backend still reports remote. The local backend returns right after, and
    // this page must stay without paths even so.
    auto remote = newPage(m_conversation);
    QVERIFY(remote);
    app()->workspaceService()->restoreLocalFileBackend();
    // A local page started after it has its index: the remote one's walk, had
    // it run, would have ended by then.
    auto local = indexedPage();
    QVERIFY(local);
    QCoreApplication::processEvents();
    QVERIFY(remote->mentionIndex().isEmpty());
    // An empty query lists every group that has something to offer.
    const QList<MentionEntry> entries = remote->mentionCandidates(QString());
    QVERIFY(labelsOf(entries, MentionEntry::File).isEmpty());
    QVERIFY(labelsOf(entries, MentionEntry::Folder).isEmpty());
    QCOMPARE(headersOf(entries), (QStringList{"Terminals", "Chats", "Git", "Browser"}));
}

void TestChatMentions::staleIndexBuildIsDropped()
{
    auto page = indexedPage();
    QVERIFY(page);
    // A workspace change while the first rebuild runs: only the last one counts.
    QTemporaryDir other;
    writeFile(QDir(other.path()).filePath("only-here.txt"), "\n");
    // Opened back to back with no wait in between, so the result for the first folder may arrive
    // after the second change.
    QVERIFY(app()->workspaceService()->open(other.path()).ok);
    QVERIFY(app()->workspaceService()->open(m_repo.path()).ok);
    QTRY_VERIFY_WITH_TIMEOUT(page->mentionIndex().contains(QStringLiteral("src/Zeta.h")), 10000);
    // Several rounds of the event loop give a late result of the dropped build time to show up.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    QVERIFY(!page->mentionIndex().contains(QStringLiteral("only-here.txt")));
}

void TestChatMentions::pictures()
{
    auto page = indexedPage();
    QVERIFY(page);
    page->resize(720, 560);
    QPlainTextEdit *edit = prompt(page.get());
    edit->setFocus();
    page->attachFile(QStringLiteral("README.md"));
    page->attachFile(QStringLiteral("src/app/main.cpp"));
    QTRY_VERIFY_WITH_TIMEOUT(!page->attachmentsPending(), 10000);
    QTest::keyClicks(edit, QStringLiteral("Compare @"));
    auto *popup = page->findChild<MentionPopup *>(QStringLiteral("mentionPopup"));
    QTRY_VERIFY_WITH_TIMEOUT(popup->isOpen(), 10000);
    // Pills replaced while the files were attached wait for deferred deletion; without this they
    // could still be found and raise the count above two.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCOMPARE(page->findChildren<QFrame *>(QStringLiteral("chatContextPill")).size(), 2);
    QVERIFY(TestShots::save(popup, QStringLiteral("chat"), QStringLiteral("mention-popup")));
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("mention-pills")));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatMentions)
#include "tst_chatmentions.moc"
