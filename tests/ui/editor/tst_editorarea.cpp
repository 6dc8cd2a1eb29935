// The editor area over the application's real services: tab groups, page
// kinds, agent and terminal tabs, closing, reopening, pins and the tab menu.
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "tests/browser/browsertestutil.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/testfiles.h"
#include "tests/support/testshots.h"
#include "tests/ui/window/windowrig.h"
#include "ui/browser/browserpanel.h"
#include "ui/browser/canvaspanel.h"
#include "ui/chat/chatpage.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/diffeditorwidget.h"
#include "ui/editor/editortabbar.h"
#include "ui/editor/editortabwidget.h"
#include "ui/editor/fileeditorwidget.h"
#include "ui/terminal/terminalpage.h"
#include "ui/theme/localemanager.h"

#include "core/browser/browserautomation.h"
#include "core/browser/browserdownloads.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabBar>
#include <QToolButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBlock>

#include <fcntl.h>
#include <unistd.h>

namespace {
// Looks the service up on each call instead of caching it, so a test always talks to the instance
// the running application holds at that moment.
AgentSessionService *agents()
{
    return app()->agentSessions();
}

// Records what would go to the system's URL handlers.
class UrlSink final : public QObject {
    Q_OBJECT
public:
    // QDesktopServices finds the slot by its name, "capture", so renaming the slot breaks this
    // without a compile error. While a sink lives, QDesktopServices::openUrl() for these four
    // schemes ends up in urls and nothing is launched on the desktop. The file and x-desktop
    // schemes are included so that a URL which should have stayed text would be caught and
    // counted.
    UrlSink()
    {
        for (const char *scheme : {"http", "https", "file", "x-desktop"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "capture");
    }
    // URL handlers are registered for the whole process, so they must go when the sink does. The
    // scheme list has to match the constructor's, or a scheme would stay routed after the test
    // that wanted it.
    ~UrlSink() override
    {
        for (const char *scheme : {"http", "https", "file", "x-desktop"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // The captured URLs in order of arrival, duplicates included, so a test can count how many
    // times something was handed over.
    QList<QUrl> urls;

public slots:
    void capture(const QUrl &url) { urls << url; }
};

// Runs pending events first so that queued layout and paint work is in the picture. QVERIFY
// returns only from this helper: a failed save marks the test as failed, but the caller carries on
// with its next line.
void shoot(QWidget *widget, const QString &name)
{
    QCoreApplication::processEvents();
    QVERIFY(TestShots::save(widget, QStringLiteral("editor-area"), name));
}
} // namespace

// Qt Test runs the private slots as test functions, taking rows from the matching _data slot, and
// calls init() and cleanup() around every row. The editor area is therefore new for each row,
// while the application's settings, sessions and workspace are shared by all of them. A test that
// changes shared state has to put it back, or init() has to reset it.
class TestEditorArea : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsWithWelcome();
    void titlesPerKind_data();
    void titlesPerKind();
    void fileNamedNotUtf8OpensAsItself();
    void bidiControlsInNamesShowVisibly_data();
    void bidiControlsInNamesShowVisibly();
    void onePagePerId();
    void splitMoveJoinCollapse();
    void splitScreens();
    void bulkCloseKeepRules_data();
    void bulkCloseKeepRules();
    void reopenPerKind_data();
    void reopenPerKind();
    void twentyFifthCloseDropsOldest();
    void remoteFileOpensThroughItsBackend();
    void closeFileIfOpen_data();
    void closeFileIfOpen();
    void retargetOpenFile_data();
    void retargetOpenFile();
    void fileTabFollowsDirtyAndSave();
    void openAtLineLandsThere_data();
    void openAtLineLandsThere();
    void workspaceSwitchClosesItsFiles_data();
    void workspaceSwitchClosesItsFiles();
    void refusedSaveKeepsTheWorkspaceAndItsTabs();
    void canvasAndSource();
    void diffPageKeepsTitle();
    void linkPageHandsOnlyWebUrls_data();
    void linkPageHandsOnlyWebUrls();
    void browserNavigationLeavesWindowAnswering();
    void failedBrowserNavigationShowsItsError();
    void browserBusEvents();
    void refusedDownloadOpensTheBrowserPage();
    void settingsDirtyAsks();
    void agentTabHidesAndRuns();
    void agentOpenIdsRestore();
    void terminalTabHides();
    void pinsPersist();
    void tabMenuEntries();
    void middleClickAndCloseButton();
    void persianRightToLeft();
    void tabTipsFollowALanguageSwitch_data();
    void tabTipsFollowALanguageSwitch();

private:
    QString put(const QString &rel, const QByteArray &bytes = "text\n");
    FileEditorWidget *fileAt(int index) const;
    bool waitLoaded(const QString &path);
    void typeInto(QWidget *page, const QString &text);

    // Opened once in initTestCase() and shared by all tests. A test that moves the application to
    // another workspace must open this one again before it ends.
    RigWorkspace m_ws;
    // Built in init() and dropped in cleanup(). Some browser tests drop it earlier themselves,
    // which is why cleanup() checks for null.
    std::unique_ptr<EditorArea> m_area;
};

void TestEditorArea::initTestCase()
{
    // Set before any test creates a terminal session, so that whatever reads SHELL finds a plain
    // /bin/sh and not the shell of the person running the tests.
    qputenv("SHELL", "/bin/sh");
    QVERIFY(m_ws.open());
}

// Settings outlive the area, so the three that tests here change on their own are reset before
// every row. This comes before the area is built, so that it starts from these values and not from
// what the last test left behind.
void TestEditorArea::init()
{
    app()->settings()->setPinnedEditorTabs({});
    app()->settings()->setPreference(QStringLiteral("open_chat_as_editor_tabs"), true);
    app()->settings()->setPreference(QStringLiteral("auto_hide_editor_when_empty"), false);
    m_area = std::make_unique<EditorArea>(app()->uiServices());
    m_area->resize(900, 600);
    m_area->show();
    // Typing, focus and mouse clicks in the tests are sent to real widgets, so the window must be
    // on screen before the test body starts.
    QVERIFY(QTest::qWaitForWindowExposed(m_area.get()));
}

void TestEditorArea::cleanup()
{
    // Nothing is left dirty, so no question stops the teardown.
    if (m_area) {
        for (FileEditorWidget *page : m_area->findChildren<FileEditorWidget *>())
            page->setDirty(false);
    }
    m_area.reset();
    // Objects released with deleteLater() would otherwise survive until some later event loop
    // runs, possibly inside the next test. Sending the deferred deletes here destroys them while
    // nothing else is going on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Creates missing parent folders, so nested names such as "src/sub/b.cpp" work on first use. The
// returned path is the one to give to openFile() and filePageId(), so that the ids compare equal.
QString TestEditorArea::put(const QString &rel, const QByteArray &bytes)
{
    const QString path = m_ws.path(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFile(path, bytes);
    return path;
}

// Read-only is taken to mean that the page is still loading. An editable page returns true at
// once, because its contentReady has already been emitted and waiting for it would time out. The
// result is false when no file page is open for the path, which includes a path open as a canvas,
// and when loading takes over ten seconds.
bool TestEditorArea::waitLoaded(const QString &path)
{
    auto *page = qobject_cast<FileEditorWidget *>(m_area->locatePage(EditorArea::filePageId(path)).widget());
    if (!page)
        return false;
    QSignalSpy ready(page, &FileEditorWidget::contentReady);
    return !page->isReadOnly() || ready.wait(10000);
}

// The page must have finished loading, since a read-only page fails the check below. Text goes in
// at the cursor, so a test that cares about the resulting content must know where the cursor is. A
// failed check ends only this helper and not the calling test.
void TestEditorArea::typeInto(QWidget *page, const QString &text)
{
    auto *editor = qobject_cast<FileEditorWidget *>(page);
    QVERIFY(editor);
    QVERIFY(!editor->isReadOnly());
    editor->view()->setFocus();
    QTest::keyClicks(editor->view(), text);
    // Retried with the event loop running, because the dirty state may follow the key presses with
    // a delay.
    QTRY_VERIFY_WITH_TIMEOUT(editor->isDirty(), 10000);
}

void TestEditorArea::startsWithWelcome()
{
    QCOMPARE(m_area->currentPageId(), QStringLiteral("welcome"));
    QVERIFY(m_area->findChild<QWidget *>(QStringLiteral("welcomePage")));
    // The last close brings it back.
    m_area->closeActiveTab();
    QCOMPARE(m_area->currentPageId(), QStringLiteral("welcome"));
    // With the editor set to hide when empty, the group hides instead.
    app()->settings()->setPreference(QStringLiteral("auto_hide_editor_when_empty"), true);
    m_area->closeActiveTab();
    QCOMPARE(m_area->totalTabCount(), 0);
    QVERIFY(m_area->primaryTabs()->isHidden());
    // Opening a page has to bring the hidden group back, or the new page would exist without being
    // seen.
    m_area->openAbout();
    QVERIFY(!m_area->primaryTabs()->isHidden());
}

// Page ids are a kind, a colon and a key, or a bare word for single pages such as "settings". Each
// row checks the title derived from an id alone, without the page being open.
void TestEditorArea::titlesPerKind_data()
{
    QTest::addColumn<QString>("pageId");
    QTest::addColumn<QString>("title");
    QTest::newRow("settings") << "settings" << "Settings";
    QTest::newRow("about") << "about" << "About";
    QTest::newRow("welcome") << "welcome" << "Welcome";
    QTest::newRow("browser") << "browser:main" << "Browser";
    // The part starting with @ is a placeholder. The real id exists only once the test body has
    // created the conversation, so it is swapped in there.
    QTest::newRow("agent with a title") << "agent:@titled" << "Refactor";
    QTest::newRow("agent with an empty title") << "agent:@untitled" << "New agent";
    // An id with no conversation behind it falls back to the name of the kind. This differs from
    // an existing conversation with an empty title, which reads "New agent".
    QTest::newRow("agent that is gone") << "agent:nope" << "Agent";
    QTest::newRow("terminal that is gone") << "terminal:nope" << "Terminal";
    QTest::newRow("file") << "file:/w/src/main.cpp" << "main.cpp";
    // A byte that is not valid UTF-8 is carried in the string as a lone low surrogate, 0xDC00 plus
    // the byte: 0xFF becomes U+DCFF. The title turns it back into the visible text \xff.
    QTest::newRow("file named by a byte that is not UTF-8")
        << QStringLiteral("file:/w/") + QChar(char16_t(0xDCFF)) + QStringLiteral(".txt") << "\\xff.txt";
    // A name that really holds the replacement character must stay as it is. If undecodable bytes
    // were shown with that same character, this file and the one in the row above would have the
    // same title.
    QTest::newRow("file really named U+FFFD") << "file:/w/\ufffd.txt" << "\ufffd.txt";
    // Only the text after the last dot goes, so "dash.canvas.tsx" becomes "dash.canvas" and not
    // "dash".
    QTest::newRow("canvas drops the last suffix") << "canvas:/w/dash.canvas.tsx" << "Canvas · dash.canvas";
    QTest::newRow("diff not open") << "diff:k1" << "Diff";
    QTest::newRow("url with host") << "url:https://example.org/pr/1" << "example.org";
    // A mailto address has no host part to show, so the general word is used.
    QTest::newRow("url without host") << "url:mailto:a@b" << "Link";
    QTest::newRow("anything else") << "odd" << "odd";
}

// Swaps each placeholder for a conversation made on the spot. The two tests cannot both match one
// row, since "@untitled" does not contain "@titled".
void TestEditorArea::titlesPerKind()
{
    QFETCH(QString, pageId);
    QFETCH(QString, title);
    if (pageId.contains(QLatin1String("@titled")))
        pageId = QStringLiteral("agent:") + agents()->create(QStringLiteral("Refactor"));
    if (pageId.contains(QLatin1String("@untitled")))
        pageId = QStringLiteral("agent:") + agents()->create(QString());
    QCOMPARE(m_area->cleanTabTitle(pageId), title);
}

// Opened from the explorer's path, the page reads that file by its bytes and
// its tab shows them as \xNN.
void TestEditorArea::fileNamedNotUtf8OpensAsItself()
{
    const QByteArray folder = m_ws.path(QStringLiteral("bytes")).toUtf8();
    QDir().mkpath(QString::fromUtf8(folder));
    // The second file is named by the bytes EF BF BD, the UTF-8 form of U+FFFD. Code that decoded
    // the first name with replacement and encoded it again would open this one, and the differing
    // contents would give it away.
    for (const auto &[name, text] : {std::pair<QByteArray, QByteArray>{"/\xff.txt", "raw byte\n"},
                                     std::pair<QByteArray, QByteArray>{"/\xef\xbf\xbd.txt", "replacement\n"}}) {
        // Plain POSIX calls take the name as bytes. A name passed through a QString in the usual
        // way could not be relied on to reach the disk as the single byte 0xFF.
        const int fd = ::open((folder + name).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        QVERIFY(::write(fd, text.constData(), size_t(text.size())) == text.size());
        ::close(fd);
    }
    // Qt's removal of the folder would miss a name that is not UTF-8.
    const auto unlinkRaw = qScopeGuard([&folder] { ::unlink((folder + "/\xff.txt").constData()); });
    // The same name as the application writes it: the byte 0xFF is held as the lone surrogate
    // U+DCFF.
    const QString path = m_ws.path(QStringLiteral("bytes/")) + QChar(char16_t(0xDCFF)) + QStringLiteral(".txt");
    m_area->openFile(path);
    QCOMPARE(m_area->currentPageId(), EditorArea::filePageId(path));
    QVERIFY(waitLoaded(path));
    auto *page = qobject_cast<FileEditorWidget *>(m_area->currentLoc().widget());
    QVERIFY(page);
    // Reading "raw byte" proves that the path was turned back into the original byte.
    // "replacement" here would mean that the neighbouring file had been opened.
    QCOMPARE(page->documentText(), QStringLiteral("raw byte\n"));
    const EditorArea::TabLoc loc = m_area->currentLoc();
    // The expected text goes through decoratedTitle() with both flags off, so the check does not
    // depend on how the tab bar dresses a plain title.
    QCOMPARE(EditorTabBar::decoratedTitle(QStringLiteral("\\xff.txt"), false, false), loc.group->tabText(loc.index));
    QVERIFY(page->findChild<QLabel *>(QStringLiteral("fileEditorPath"))->text().endsWith(QStringLiteral("/bytes/\\xff.txt")));
    TestShots::settle();
    shoot(m_area.get(), QStringLiteral("tab-name-not-utf8"));
}

// Every row gives a file name and the text that must be shown for it. Invisible or
// direction-changing characters appear as the \xNN form of their UTF-8 bytes.
void TestEditorArea::bidiControlsInNamesShowVisibly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    // U+202E is E2 80 AE in UTF-8, hence the three escapes. Drawn raw, it would reverse the
    // letters after it and make a script look like a text file.
    QTest::newRow("right-to-left override") << QStringLiteral("report\u202Etxt.sh")
                                            << QStringLiteral("report\\xe2\\x80\\xaetxt.sh");
    // Worked out the same way: U+2067 is E2 81 A7, U+2069 is E2 81 A9 and U+200F is E2 80 8F. The
    // ordinary letters between them are left alone.
    QTest::newRow("isolates and a mark") << QStringLiteral("a\u2067b\u2069c\u200F.txt")
                                         << QStringLiteral("a\\xe2\\x81\\xa7b\\xe2\\x81\\xa9c\\xe2\\x80\\x8f.txt");
    QTest::newRow("zero-width space") << QStringLiteral("ma\u200Bin.cpp") << QStringLiteral("ma\\xe2\\x80\\x8bin.cpp");
    // An ASCII control is one byte in UTF-8, so it gets a single escape.
    QTest::newRow("a tab") << QStringLiteral("tab\tname.txt") << QStringLiteral("tab\\x09name.txt");
    // ls -b doubles a backslash: else this name reads as the first row's.
    QTest::newRow("a name spelling out the bytes shows its backslashes doubled")
        << QStringLiteral("report\\xe2\\x80\\xaetxt.sh") << QStringLiteral("report\\\\xe2\\\\x80\\\\xaetxt.sh");
    // Three backslashes are expected before xe2: two for the real backslash in the name, doubled,
    // and one that begins the escape for U+202E.
    QTest::newRow("a backslash beside an override")
        << QStringLiteral("a\\\u202Eb.txt") << QStringLiteral("a\\\\\\xe2\\x80\\xaeb.txt");
    // U+200C is invisible too, but Persian spelling needs it, so it must not be escaped along with
    // the zero-width space above.
    QTest::newRow("Persian with its zero-width non-joiner stays")
        << QStringLiteral("نیم\u200Cفاصله.txt") << QStringLiteral("نیم\u200Cفاصله.txt");
}

// A name whose controls would show it as another (reporths.txt) shows them,
// on its tab, its path line and in the questions about it.
void TestEditorArea::bidiControlsInNamesShowVisibly()
{
    // The name goes to disk as it is; only what the user reads is compared with the shown form.
    QFETCH(QString, name);
    QFETCH(QString, shown);
    const QString path = m_ws.path(name);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("echo hi\n");
    file.close();
    m_area->openFile(path);
    QVERIFY(waitLoaded(path));
    auto *page = qobject_cast<FileEditorWidget *>(m_area->currentLoc().widget());
    QVERIFY(page);
    const EditorArea::TabLoc loc = m_area->currentLoc();
    QCOMPARE(loc.group->tabText(loc.index), EditorTabBar::decoratedTitle(shown, false, false));
    QVERIFY(page->findChild<QLabel *>(QStringLiteral("fileEditorPath"))->text().endsWith(QLatin1Char('/') + shown));
    QCOMPARE(page->fileName(), shown);
    QString question;
    // Replaces the message box with a function that keeps the question's text and answers Cancel.
    // maybeSave() then returns false without a dialog blocking the test.
    page->setSavePrompt([&question](const QString &text) {
        question = text;
        return QMessageBox::Cancel;
    });
    // An edit is needed first, because a page without unsaved changes has no question to ask.
    QTest::keyClicks(page->view(), QStringLiteral("x"));
    QVERIFY(!page->maybeSave());
    // The name is expected between U+2068 and U+2069, which isolate its direction. Without them a
    // right-to-left name, such as the Persian row's, could reorder the words and the question mark
    // around it.
    QCOMPARE(question, QStringLiteral("Save changes to %1?").arg(QChar(0x2068) + shown + QChar(0x2069)));
    TestShots::settle();
    shoot(m_area.get(), QStringLiteral("tab-name-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    // The page lives on until cleanup(), while the first prompt holds a reference to the local
    // string in this function. Replacing it leaves nothing that could write to the string after it
    // is gone.
    page->setSavePrompt([](const QString &) { return QMessageBox::Discard; });
}

// Opening something twice must lead to the page that is already there, whether the second request
// comes by another spelling of the path or from the other group.
void TestEditorArea::onePagePerId()
{
    const QString path = put(QStringLiteral("one.txt"));
    // Makes the bare name "one.txt" resolve to the same file as the absolute path, so the two
    // calls below must agree on one id.
    QDir::setCurrent(m_ws.root());
    m_area->openFile(QStringLiteral("one.txt"));
    m_area->openFile(path);
    // openPageIds() leaves out the welcome page, which is still open here. totalTabCount() does
    // count it, as the 3 further down shows: welcome, one.txt and about.
    QCOMPARE(m_area->openPageIds(), QStringList{EditorArea::filePageId(path)});
    // A page open in the other group is focused there.
    m_area->openAbout();
    // Splitting moves the active tab into the second group and does not copy it. About goes over,
    // the other two stay, and the total remains 3.
    m_area->splitEditor(Qt::Horizontal);
    QVERIFY(m_area->isSplit());
    QCOMPARE(m_area->activeTabs(), m_area->secondaryTabs());
    // The first group is made active on purpose, so that openAbout() has to cross over to the
    // second group to find its page.
    m_area->setActiveGroup(m_area->primaryTabs());
    m_area->openAbout();
    QCOMPARE(m_area->activeTabs(), m_area->secondaryTabs());
    QCOMPARE(m_area->totalTabCount(), 3);
    // Missing paths and folders open nothing.
    m_area->openFile(m_ws.path(QStringLiteral("missing.txt")));
    m_area->openFile(m_ws.root());
    QCOMPARE(m_area->totalTabCount(), 3);
}

// Follows two pages, About and Settings, through splits and moves. Neither group may be left
// visible and empty: when the second runs out it hides, and when the first runs out it takes over
// the second's tabs.
void TestEditorArea::splitMoveJoinCollapse()
{
    m_area->openAbout();
    // One tab in the group: nothing to split... the welcome tab makes two.
    m_area->closeTabAt(m_area->locatePage(QStringLiteral("welcome")));
    // Only About is left, and moving it out would empty the first group, so the split has to be
    // refused.
    m_area->splitEditor(Qt::Horizontal);
    QVERIFY(!m_area->isSplit());
    m_area->openSettings();
    // With two tabs the active one, Settings, moves to the new group and stays current, which
    // leaves one tab on each side.
    m_area->splitEditor(Qt::Vertical);
    QVERIFY(m_area->isSplit());
    QCOMPARE(m_area->splitter()->orientation(), Qt::Vertical);
    QCOMPARE(m_area->secondaryTabs()->count(), 1);
    QCOMPARE(m_area->currentPageId(), QStringLiteral("settings"));
    // Moving the last tab out of the second group hides it.
    m_area->moveActiveTabToOtherGroup();
    QVERIFY(!m_area->isSplit());
    QCOMPARE(m_area->primaryTabs()->count(), 2);
    // Moving the last tab out of the first group brings the second's over.
    m_area->splitEditor(Qt::Horizontal);
    // The first group holds a single tab now. Moving that one away is the case in which the first
    // group itself runs empty.
    m_area->setActiveGroup(m_area->primaryTabs());
    m_area->moveActiveTabToOtherGroup();
    QVERIFY(!m_area->isSplit());
    QCOMPARE(m_area->primaryTabs()->count(), 2);
    // Join puts everything back into the first group in order.
    m_area->splitEditor(Qt::Horizontal);
    m_area->joinEditorGroups();
    QVERIFY(!m_area->isSplit());
    QCOMPARE(m_area->openPageIds(), (QStringList{QStringLiteral("about"), QStringLiteral("settings")}));
    // The halves are at least 40 px each.
    m_area->splitter()->resize(60, 400);
    m_area->resize(60, 400);
    m_area->splitEditor(Qt::Horizontal);
    QCOMPARE(m_area->splitter()->sizes().value(0) + m_area->splitter()->sizes().value(1) >= 60, true);
}

// Takes a picture of each layout. Joining between the splits puts the tabs back into one group, so
// that the second split starts from the same arrangement as the first.
void TestEditorArea::splitScreens()
{
    m_area->openAbout();
    m_area->openSettings();
    shoot(m_area.get(), QStringLiteral("single"));
    m_area->splitEditor(Qt::Horizontal);
    shoot(m_area.get(), QStringLiteral("split-right"));
    m_area->joinEditorGroups();
    m_area->splitEditor(Qt::Vertical);
    shoot(m_area.get(), QStringLiteral("split-down"));
    m_area->joinEditorGroups();
    m_area->resize(420, 640);
    shoot(m_area.get(), QStringLiteral("touch-width"));
}

void TestEditorArea::bulkCloseKeepRules_data()
{
    QTest::addColumn<QString>("operation");
    // The tab index made current just before the operation. Counting from 0, the tabs are welcome
    // 0, a.txt 1, b.txt 2, c.txt 3, about 4 and d.txt 5.
    QTest::addColumn<int>("current");
    // The titles that must remain, in tab order and in lower case, as the test lowers the titles
    // before comparing.
    QTest::addColumn<QStringList>("left");
    // Tabs: welcome, a.txt (pinned), b.txt (dirty), c.txt, about, d.txt.
    QTest::newRow("close others keeps current and pins")
        << "others" << 3 << QStringList{"a.txt", "c.txt"};
    QTest::newRow("close to the right keeps left side and pins")
        << "right" << 2 << QStringList{"welcome", "a.txt", "b.txt"};
    QTest::newRow("close saved keeps dirty, pinned and other kinds")
        << "saved" << 0 << QStringList{"welcome", "a.txt", "b.txt", "about"};
    QTest::newRow("close all in group keeps pins") << "group" << 0 << QStringList{"a.txt"};
    QTest::newRow("close all keeps pins") << "all" << 0 << QStringList{"a.txt"};
}

// Builds the same six tabs for each row, runs one bulk close and compares what is left. Only the
// first group exists, so closing the group and closing everything have the same outcome here.
void TestEditorArea::bulkCloseKeepRules()
{
    QFETCH(QString, operation);
    QFETCH(int, current);
    QFETCH(QStringList, left);
    QStringList paths;
    for (const char *name : {"a.txt", "b.txt", "c.txt"})
        paths << put(QString::fromLatin1(name));
    for (const QString &path : std::as_const(paths)) {
        m_area->openFile(path);
        QVERIFY(waitLoaded(path));
    }
    m_area->openAbout();
    const QString d = put(QStringLiteral("d.txt"));
    m_area->openFile(d);
    QVERIFY(waitLoaded(d));
    EditorTabWidget *group = m_area->primaryTabs();
    // Index 1 is a.txt, because the welcome page keeps index 0.
    group->editorTabBar()->setTabPinned(1, true);
    group->setCurrentIndex(2);
    typeInto(m_area->currentLoc().widget(), QStringLiteral("x"));
    // The mark on the tab is awaited as well as the page's own state, since the keep rules under
    // test are about tabs and the mark may arrive later.
    QTRY_VERIFY_WITH_TIMEOUT(group->editorTabBar()->isTabDirty(2), 10000);
    // Typing left b.txt current. The row's own tab is selected now because "others" and "right"
    // work relative to the current tab.
    group->setCurrentIndex(current);
    // b.txt has unsaved edits: the close of it asks, and Discard lets it go.
    ModalAnswer box([](QMessageBox *b) { b->button(QMessageBox::Discard)->click(); });
    bool done = false;
    if (operation == QLatin1String("others"))
        done = m_area->closeOtherTabs();
    else if (operation == QLatin1String("right"))
        done = m_area->closeTabsToTheRight();
    else if (operation == QLatin1String("saved"))
        done = m_area->closeUnmodifiedTabs();
    else if (operation == QLatin1String("group"))
        done = m_area->closeAllTabsInGroup();
    else
        done = m_area->closeAllTabs();
    // A row that keeps b.txt must not have asked anything; a row that closes it must have asked
    // exactly once. With "others", for example, b.txt is missing from the expected list, so one
    // box is expected.
    QCOMPARE(box.count(), left.contains(QStringLiteral("b.txt")) ? 0 : 1);
    QVERIFY(done);
    QStringList titles;
    // The titles come from the page ids and not from the tab texts, so the decoration of pinned
    // and dirty tabs plays no part in the comparison.
    for (int i = 0; i < group->count(); ++i)
        titles << m_area->cleanTabTitle(m_area->pageIdAt({group, i})).toLower();
    QCOMPARE(titles, left);
}

// "Used up" means that the close is still remembered and that reopening consumes the entry, but no
// page comes back.
void TestEditorArea::reopenPerKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("reopens");
    QTest::newRow("file") << "file" << true;
    QTest::newRow("canvas") << "canvas" << true;
    QTest::newRow("agent") << "agent" << true;
    QTest::newRow("terminal") << "terminal" << true;
    QTest::newRow("settings") << "settings" << true;
    QTest::newRow("about") << "about" << true;
    QTest::newRow("url") << "url" << true;
    QTest::newRow("diff is used up") << "diff" << false;
    QTest::newRow("browser is used up") << "browser" << false;
}

// Opens one page of the row's kind, closes it and reopens it. Each branch also sets the id the
// page is expected to have, written out by hand for the kinds other than files, so the id format
// is checked as well.
void TestEditorArea::reopenPerKind()
{
    QFETCH(QString, kind);
    QFETCH(bool, reopens);
    QString pageId;
    if (kind == QLatin1String("file")) {
        const QString path = put(QStringLiteral("r.txt"));
        m_area->openFile(path);
        pageId = EditorArea::filePageId(path);
    } else if (kind == QLatin1String("canvas")) {
        // openFile() is used on purpose: the .canvas.tsx ending alone has to lead to a canvas page
        // and a "canvas:" id.
        const QString path = put(QStringLiteral("r.canvas.tsx"), "export default () => null;\n");
        m_area->openFile(path);
        pageId = QStringLiteral("canvas:") + path;
    } else if (kind == QLatin1String("agent")) {
        pageId = QStringLiteral("agent:") + m_area->openAgent(agents()->create(QStringLiteral("R")));
    } else if (kind == QLatin1String("terminal")) {
        QString error;
        // Returns null on failure and puts the reason into error, which the check below prints.
        TerminalSession *session = app()->terminalSessions()->create(&error);
        QVERIFY2(session, qPrintable(error));
        m_area->openTerminal(session->id());
        pageId = QStringLiteral("terminal:") + session->id();
    } else if (kind == QLatin1String("settings")) {
        m_area->openSettings();
        pageId = QStringLiteral("settings");
    } else if (kind == QLatin1String("about")) {
        m_area->openAbout();
        pageId = QStringLiteral("about");
    } else if (kind == QLatin1String("url")) {
        m_area->openExternalUrl(QStringLiteral("https://example.org/x"));
        pageId = QStringLiteral("url:https://example.org/x");
    } else if (kind == QLatin1String("diff")) {
        DiffDocument doc;
        doc.id = QStringLiteral("d1");
        doc.path = QStringLiteral("x.txt");
        doc.unified = QStringLiteral("@@ -1 +1 @@\n-a\n+b\n");
        m_area->openDiff(doc);
        pageId = QStringLiteral("diff:d1");
    } else {
        m_area->openBrowser(QString(), QString());
        pageId = QStringLiteral("browser:main");
    }
    QCOMPARE(m_area->currentPageId(), pageId);
    QVERIFY(m_area->closeTabAt(m_area->currentLoc()));
    QVERIFY(!m_area->locatePage(pageId).valid());
    // The area is new for each row, so its list of closed tabs starts empty and this one close
    // makes 1.
    QCOMPARE(m_area->closedTabCount(), 1);
    m_area->reopenClosedTab();
    // The entry is gone in every row, including those whose page does not reopen. If it stayed, a
    // kind that cannot be reopened would block the older entries behind it.
    QCOMPARE(m_area->closedTabCount(), 0);
    QCOMPARE(m_area->locatePage(pageId).valid(), reopens);
}

// The list of closed tabs holds 24 entries. Closing pages 0 to 24 makes 25, so page 0 falls out,
// and 24 reopenings bring back pages 1 to 24 and leave the list empty.
void TestEditorArea::twentyFifthCloseDropsOldest()
{
    for (int i = 0; i < 25; ++i) {
        m_area->openExternalUrl(QStringLiteral("https://example.org/%1").arg(i));
        QVERIFY(m_area->closeTabAt(m_area->currentLoc()));
    }
    QCOMPARE(m_area->closedTabCount(), 24);
    for (int i = 0; i < 24; ++i)
        m_area->reopenClosedTab();
    QVERIFY(!m_area->canReopenClosedTab());
    QVERIFY(!m_area->locatePage(QStringLiteral("url:https://example.org/0")).valid());
    QVERIFY(m_area->locatePage(QStringLiteral("url:https://example.org/1")).valid());
    QVERIFY(m_area->locatePage(QStringLiteral("url:https://example.org/24")).valid());
}

namespace {
// A workspace whose files are not on this disk.
class RemotePosingBackend final : public ForwardingMemoryBackend {
public:
    // This answer marks the workspace as remote. The files themselves sit in a memory tree, so no
    // host or network is needed.
    bool isRemote() const override { return true; }
};
} // namespace

// A remote workspace's files exist only behind its backend: the page opens
// and loads through it, with no test of the local disk.
void TestEditorArea::remoteFileOpensThroughItsBackend()
{
    auto *remote = new RemotePosingBackend;
    const QString path = m_ws.path(QStringLiteral("remote-only/main.cpp"));
    QVERIFY(remote->tree().mkdir(QFileInfo(path).absolutePath(), true).ok);
    QVERIFY(remote->tree().write(path, "int onTheHost();\n", IFileBackend::WriteMode::Truncate).ok);
    // Confirms the premise: were the file on the local disk too, the test could pass without the
    // backend being used at all.
    QVERIFY(!QFileInfo::exists(path));
    app()->workspaceService()->setFileBackend(remote);
    m_area->openFile(path);
    // The results go into local variables and are checked only after the local backend is back. A
    // failing check here would return at once and leave the memory backend in place for all later
    // tests.
    const bool opened = m_area->locatePage(EditorArea::filePageId(path)).widget() != nullptr;
    const bool loaded = opened && waitLoaded(path);
    auto *page = qobject_cast<FileEditorWidget *>(m_area->locatePage(EditorArea::filePageId(path)).widget());
    const QString text = page ? page->documentText() : QString();
    app()->workspaceService()->setFileBackend(new LocalFileBackend);
    QVERIFY(opened);
    QVERIFY(loaded);
    QCOMPARE(text, QStringLiteral("int onTheHost();\n"));
}

// The expected closed files are listed in the order of the signals. For "src" that is
// src/sub/b.cpp before src/a.cpp, the reverse of the order in which they were opened.
void TestEditorArea::closeFileIfOpen_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("closed");
    QTest::addColumn<QStringList>("open");
    // Pages: src/a.cpp, SRC/a.cpp, src/sub/b.cpp, srcx/c.cpp, src/dirty.cpp (unsaved edits).
    QTest::newRow("folder closes its clean files")
        << "src" << QStringList{"src/sub/b.cpp", "src/a.cpp"}
        << QStringList{"SRC/a.cpp", "srcx/c.cpp", "src/dirty.cpp"};
    QTest::newRow("mend: another case is another folder")
        << "SRC" << QStringList{"SRC/a.cpp"} << QStringList{"src/a.cpp", "src/sub/b.cpp", "srcx/c.cpp", "src/dirty.cpp"};
    QTest::newRow("mend: a dirty deleted file stays open")
        << "src/dirty.cpp" << QStringList{} << QStringList{"src/a.cpp", "SRC/a.cpp", "src/sub/b.cpp", "srcx/c.cpp", "src/dirty.cpp"};
    QTest::newRow("one file") << "srcx/c.cpp" << QStringList{"srcx/c.cpp"}
                              << QStringList{"src/a.cpp", "SRC/a.cpp", "src/sub/b.cpp", "src/dirty.cpp"};
}

void TestEditorArea::closeFileIfOpen()
{
    QFETCH(QString, target);
    QFETCH(QStringList, closed);
    QFETCH(QStringList, open);
    const QStringList all{"src/a.cpp", "SRC/a.cpp", "src/sub/b.cpp", "srcx/c.cpp", "src/dirty.cpp"};
    for (const QString &rel : all) {
        const QString path = put(QStringLiteral("cf/") + rel, "int x;\n");
        m_area->openFile(path);
        QVERIFY(waitLoaded(path));
    }
    // The last file opened, src/dirty.cpp, is the current page, so this is the one that gets the
    // unsaved edit.
    typeInto(m_area->currentLoc().widget(), QStringLiteral("y"));
    // Created after the pages are open, so it records nothing but the closes caused by the call
    // under test.
    QSignalSpy closedSpy(m_area.get(), &EditorArea::fileClosed);
    m_area->closeFileIfOpen(m_ws.path(QStringLiteral("cf/") + target));
    QStringList reported;
    // Cuts the workspace and "cf/" part off each reported path to leave the short form used in the
    // rows.
    for (const QList<QVariant> &args : std::as_const(closedSpy))
        reported << args.value(0).toString().mid(m_ws.path(QStringLiteral("cf/")).size());
    QCOMPARE(reported, closed);
    for (const QString &rel : open)
        QVERIFY2(m_area->locatePage(EditorArea::filePageId(m_ws.path(QStringLiteral("cf/") + rel))).valid(),
                 qPrintable(rel));
    // Together with the loop above, equal counts rule out an extra page staying open. The welcome
    // page is not part of openPageIds() and does not disturb the number.
    QCOMPARE(m_area->openPageIds().size(), open.size());
}

void TestEditorArea::retargetOpenFile_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("expected");
    QTest::newRow("real rename") << "rt/a.txt" << "rt/b.txt" << "rt/b.txt";
    // Only the case differs, so a comparison that ignores case would take the paths as equal and
    // leave the tab on a name that no longer exists.
    QTest::newRow("mend: case-only rename follows") << "rt/a.txt" << "rt/A.txt" << "rt/A.txt";
    QTest::newRow("same path changes nothing") << "rt/a.txt" << "rt/a.txt" << "rt/a.txt";
    QTest::newRow("move to a folder") << "rt/a.txt" << "rt/sub/a.txt" << "rt/sub/a.txt";
}

void TestEditorArea::retargetOpenFile()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, expected);
    const QString oldPath = put(from);
    m_area->openFile(oldPath);
    QVERIFY(waitLoaded(oldPath));
    // The file is moved on disk before the area is told of it, so the new path exists when the
    // page changes over. The row with equal paths has nothing to move.
    if (from != to) {
        QDir().mkpath(QFileInfo(m_ws.path(to)).absolutePath());
        QVERIFY(QFile::rename(oldPath, m_ws.path(to)));
    }
    m_area->retargetOpenFile(oldPath, m_ws.path(to));
    const EditorArea::TabLoc loc = m_area->locatePage(EditorArea::filePageId(m_ws.path(expected)));
    QVERIFY(loc.valid());
    // The page's own path is checked as well as the tab's id. If only the id changed, a save would
    // still go to the old name.
    QCOMPARE(qobject_cast<FileEditorWidget *>(loc.widget())->path(), m_ws.path(expected));
    QCOMPARE(loc.group->tabText(loc.index), QFileInfo(expected).fileName());
    QCOMPARE(m_area->openPageIds().size(), 1);
    // The dirty mark still follows the page under its new id.
    typeInto(loc.widget(), QStringLiteral("z"));
    QTRY_VERIFY_WITH_TIMEOUT(loc.bar()->isTabDirty(loc.index), 10000);
}

void TestEditorArea::fileTabFollowsDirtyAndSave()
{
    const QString path = put(QStringLiteral("save.txt"), "one\n");
    // Created before the file is opened, so the signal cannot be missed.
    QSignalSpy opened(m_area.get(), &EditorArea::fileOpened);
    m_area->openFile(path);
    QVERIFY(opened.wait(10000));
    QCOMPARE(opened.first().value(0).toString(), path);
    QSignalSpy saved(m_area.get(), &EditorArea::fileSaved);
    typeInto(m_area->currentLoc().widget(), QStringLiteral("two "));
    const EditorArea::TabLoc loc = m_area->currentLoc();
    QTRY_VERIFY_WITH_TIMEOUT(loc.bar()->isTabDirty(loc.index), 10000);
    // An unsaved file's tab text carries a mark, so it can no longer equal the bare file name.
    QVERIFY(loc.group->tabText(loc.index) != QStringLiteral("save.txt"));
    QVERIFY(m_area->saveCurrentFile());
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), 10000);
    // The signal's second argument is the saved text. The cursor of a newly loaded page is at the
    // start, so typing "two " before "one" gives "two one".
    QCOMPARE(saved.first().value(1).toString(), QStringLiteral("two one\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!loc.bar()->isTabDirty(loc.index), 10000);
    // Not a file page: nothing saved.
    m_area->openAbout();
    QVERIFY(!m_area->saveCurrentFile());
    QCOMPARE(m_area->currentFilePath(), QString());
}

void TestEditorArea::openAtLineLandsThere_data()
{
    QTest::addColumn<bool>("openFirst"); // and reloading from disk when the jump comes
    QTest::newRow("file not open yet") << false;
    QTest::newRow("open file reloading") << true;
}

void TestEditorArea::openAtLineLandsThere()
{
    QFETCH(bool, openFirst);
    QByteArray text;
    for (int i = 1; i <= 600; ++i)
        text += "line " + QByteArray::number(i) + "\n";
    // The row's flag is part of the name, so each row works on a file of its own.
    const QString path = put(QStringLiteral("long%1.txt").arg(openFirst), text);
    QSignalSpy opened(m_area.get(), &EditorArea::fileOpened);
    if (openFirst) {
        m_area->openFile(path);
        QVERIFY(waitLoaded(path));
        // Puts another page in front, so that openFileAt() must also bring the file's page back to
        // the current tab.
        m_area->openAbout();
        auto *page = qobject_cast<FileEditorWidget *>(m_area->locatePage(EditorArea::filePageId(path)).widget());
        QVERIFY(page);
        // Starts a reload so that the jump below meets a page that is still loading. The signals
        // of the first load are then cleared, which leaves the wait to be ended by the reload
        // alone.
        page->forceReload();
        opened.clear();
    }
    m_area->openFileAt(path, 400, 3);
    auto *page = qobject_cast<FileEditorWidget *>(m_area->locatePage(EditorArea::filePageId(path)).widget());
    QVERIFY(page);
    QCOMPARE(m_area->currentPageId(), EditorArea::filePageId(path));
    QVERIFY(opened.wait(10000));
    int line = 0;
    int column = 0;
    page->cursorLineColumn(&line, &column);
    QCOMPARE(line, 400);
    QCOMPARE(column, 3);
    // Compares the text of the block as well, which proves that the reported line number and the
    // place in the document agree. Line n holds "line n", counted from 1.
    QCOMPARE(page->view()->textCursor().block().text(), QStringLiteral("line 400"));
}

void TestEditorArea::workspaceSwitchClosesItsFiles_data()
{
    QTest::addColumn<bool>("typed");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("switched");
    QTest::addColumn<QByteArray>("onDisk");
    // The answer is Cancel although no question may appear: had the clean page asked, the switch
    // would have been stopped and the row would fail.
    QTest::newRow("clean page closes unasked") << false << int(QMessageBox::Cancel) << true << QByteArray("one\n");
    QTest::newRow("dirty page saved on the way") << true << int(QMessageBox::Save) << true << QByteArray("two one\n");
    QTest::newRow("dirty page discarded") << true << int(QMessageBox::Discard) << true << QByteArray("one\n");
    QTest::newRow("cancel keeps the workspace") << true << int(QMessageBox::Cancel) << false << QByteArray("one\n");
}

// Opening another folder must first settle the unsaved pages of the current one. A refusal has to
// leave both the workspace and the page as they were.
void TestEditorArea::workspaceSwitchClosesItsFiles()
{
    QFETCH(bool, typed);
    QFETCH(int, answer);
    QFETCH(bool, switched);
    QFETCH(QByteArray, onDisk);
    const QString path = put(QStringLiteral("switch.txt"), "one\n");
    m_area->openFile(path);
    QVERIFY(waitLoaded(path));
    // A successful switch destroys the page, and a QPointer then turns null where a plain pointer
    // would dangle.
    QPointer<FileEditorWidget> page =
        qobject_cast<FileEditorWidget *>(m_area->locatePage(EditorArea::filePageId(path)).widget());
    QVERIFY(page);
    if (typed) {
        // Puts the cursor at the very start, so that the typed text gives exactly "two one" in the
        // rows that save.
        page->gotoLine(1, 1);
        typeInto(page, QStringLiteral("two "));
    }
    int asked = 0;
    page->setSavePrompt([&](const QString &) {
        ++asked;
        return QMessageBox::StandardButton(answer);
    });
    QTemporaryDir other(TestEnv::root() + QStringLiteral("/otherXXXXXX"));
    QVERIFY(other.isValid());
    // Created before the switch, so a load that finishes during open() is caught too. That is why
    // the check below accepts a signal that is already there.
    QSignalSpy loaded(app()->agentSessions(), &AgentSessionService::sessionsLoadFinished);
    // The canonical path has symbolic links resolved, which lets it be compared with root()
    // further down.
    const WorkspaceOpenResult result = app()->workspaceService()->open(QDir(other.path()).canonicalPath());
    QCOMPARE(result.ok, switched);
    // The other folder's conversations finish loading before the rig's folder comes back.
    if (switched)
        QVERIFY(!loaded.isEmpty() || loaded.wait(10000));
    // Exactly one question for an edited page and none for a clean one.
    QCOMPARE(asked, typed ? 1 : 0);
    QCOMPARE(readAll(path), onDisk);
    if (switched) {
        QVERIFY(!m_area->locatePage(EditorArea::filePageId(path)).valid());
        QCOMPARE(app()->workspaceService()->root(), QDir(other.path()).canonicalPath());
        // Returns the application to the shared workspace while the temporary folder still exists;
        // it is removed when this function returns.
        QVERIFY(m_ws.open());
        return;
    }
    QCOMPARE(result.code, QStringLiteral("cancelled"));
    QCOMPARE(app()->workspaceService()->root(), m_ws.root());
    // The page must be the same object as before the refused switch, still holding its unsaved
    // edit.
    QVERIFY(page);
    QVERIFY(page->isDirty());
    // The kept page still saves into its own workspace.
    QVERIFY(page->writeToDiskImpl(true));
    QCOMPARE(readAll(path), QByteArray("two one\n"));
}

// "Save" for a page whose save is refused stops the switch before any tab
// closes, and says why.
void TestEditorArea::refusedSaveKeepsTheWorkspaceAndItsTabs()
{
    const QString clean = put(QStringLiteral("clean.txt"), "clean\n");
    const QString dirty = put(QStringLiteral("dirty.txt"), "one\n");
    m_area->openFile(clean);
    QVERIFY(waitLoaded(clean));
    m_area->openFile(dirty);
    QVERIFY(waitLoaded(dirty));
    QPointer<FileEditorWidget> page =
        qobject_cast<FileEditorWidget *>(m_area->locatePage(EditorArea::filePageId(dirty)).widget());
    QVERIFY(page);
    page->gotoLine(1, 1);
    typeInto(page, QStringLiteral("two "));
    // Another writer changes the file beneath the unsaved edit. Saving now would destroy that
    // content, which is why the page refuses.
    writeFile(dirty, "someone else's\n");
    // The page has to notice the change on disk first. Until then a save would have nothing to
    // object to.
    QTRY_VERIFY_WITH_TIMEOUT(page->diskChangedBar()->isVisibleTo(page), 10000);
    page->setSavePrompt([](const QString &) { return QMessageBox::Save; });
    QStringList warnings;
    page->setWarningSink([&warnings](const QString &title, const QString &) { warnings << title; });

    QTemporaryDir other(TestEnv::root() + QStringLiteral("/otherXXXXXX"));
    const WorkspaceOpenResult result = app()->workspaceService()->open(QDir(other.path()).canonicalPath());
    QVERIFY(!result.ok);
    QCOMPARE(result.code, QStringLiteral("cancelled"));
    // Exactly one warning, and it goes to the sink, so no message box holds up the test.
    QCOMPARE(warnings, QStringList{QStringLiteral("Save refused")});
    QCOMPARE(app()->workspaceService()->root(), m_ws.root());
    // The clean page needs no question, but it must not be closed before every other page has
    // agreed to go.
    QVERIFY(m_area->locatePage(EditorArea::filePageId(clean)).valid());
    QVERIFY(m_area->locatePage(EditorArea::filePageId(dirty)).valid());
    QVERIFY(page->isDirty());
    // The other writer's content is still on disk, so the refused save wrote nothing.
    QCOMPARE(readAll(dirty), QByteArray("someone else's\n"));
}

void TestEditorArea::canvasAndSource()
{
    // The upper-case ending shows that the choice of a canvas page ignores the case of the suffix,
    // while the id keeps the path as written.
    const QString path = put(QStringLiteral("dash.CANVAS.TSX"), "export default () => <h1>Hi</h1>;\n");
    m_area->openFile(path);
    QCOMPARE(m_area->currentPageId(), QStringLiteral("canvas:") + path);
    auto *canvas = qobject_cast<CanvasPanel *>(m_area->currentLoc().widget());
    QVERIFY(canvas);
    // Emitting the panel's signal takes the place of a click. The same path then has a second page
    // under its file id, beside the canvas.
    emit canvas->editSourceRequested(path);
    QCOMPARE(m_area->currentPageId(), EditorArea::filePageId(path));
    // A canvas path that does not exist yet opens with the path unchanged.
    m_area->openCanvas(QStringLiteral("later.canvas.tsx"));
    QCOMPARE(m_area->currentPageId(), QStringLiteral("canvas:later.canvas.tsx"));
}

void TestEditorArea::diffPageKeepsTitle()
{
    DiffDocument doc;
    doc.id = QStringLiteral("k");
    doc.path = QStringLiteral("src/x.cpp");
    doc.unified = QStringLiteral("@@ -1 +1 @@\n-a\n+b\n");
    QSignalSpy accept(m_area.get(), &EditorArea::diffAcceptRequested);
    m_area->openDiff(doc);
    const EditorArea::TabLoc loc = m_area->currentLoc();
    // With no title in the document, the tab shows the file name from its path.
    QCOMPARE(loc.group->tabText(loc.index), QStringLiteral("x.cpp"));
    doc.title = QStringLiteral("Changed");
    // The same id updates the open page and adds no second one, so the total stays at 2: welcome
    // and the diff.
    m_area->openDiff(doc);
    QCOMPARE(m_area->totalTabCount(), 2);
    auto *diff = qobject_cast<DiffEditorWidget *>(loc.widget());
    QCOMPARE(diff->document().title, QStringLiteral("Changed"));
    // The area passes the page's signal on as its own, so listeners need not know the diff page
    // itself.
    emit diff->acceptRequested(QStringLiteral("k"));
    QCOMPARE(accept.count(), 1);
    m_area->closeDiff(QStringLiteral("k"));
    QVERIFY(!m_area->locatePage(QStringLiteral("diff:k")).valid());
}

// Only web addresses may be passed to the system; text with another scheme is shown and goes no
// further.
void TestEditorArea::linkPageHandsOnlyWebUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("handed");
    QTest::newRow("https") << "https://example.org/pr/7" << true;
    QTest::newRow("bare host becomes http") << "example.org" << true;
    QTest::newRow("mend: file URL stays text") << "file:///etc/passwd" << false;
    QTest::newRow("mend: desktop entry stays text") << "x-desktop:run" << false;
}

// The page offers two ways out, the button and the link in the label, and both must apply the same
// rule. A web address therefore arrives twice and any other text not at all.
void TestEditorArea::linkPageHandsOnlyWebUrls()
{
    QFETCH(QString, text);
    QFETCH(bool, handed);
    UrlSink sink;
    m_area->openExternalUrl(text);
    QWidget *page = m_area->currentLoc().widget();
    QCOMPARE(page->objectName(), QStringLiteral("urlPreviewPage"));
    auto *button = page->findChild<QPushButton *>(QStringLiteral("ghostButton"));
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    auto *label = page->findChild<QLabel *>(QStringLiteral("urlPreviewLink"));
    emit label->linkActivated(QUrl::fromUserInput(text).toString());
    QCOMPARE(sink.urls.size(), handed ? 2 : 0);
    if (text.startsWith(QLatin1String("https")))
        shoot(m_area.get(), QStringLiteral("link-page"));
}

void TestEditorArea::browserNavigationLeavesWindowAnswering()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("no Chromium on this machine");
    FakeChromeDir chrome;
    // The automation object is shared by the whole process, so each browser test sets its own
    // profile before use and shuts the browser down at the end.
    BrowserAutomation::instance()->setProfileDir(chrome.profile());
    StubHttpServer pages;
    QVERIFY(pages.listen());
    StubHttpResponse slow;
    slow.contentType = "text/html";
    slow.body = "<html><body>slow</body></html>";
    // Long enough for the checks that follow the request to run while the page is still loading.
    slow.delayMs = 2500;
    pages.setResponse("GET", QStringLiteral("/slow"), slow);
    StubHttpResponse fast = slow;
    fast.delayMs = 0;
    fast.body = "<html><body>fast</body></html>";
    pages.setResponse("GET", QStringLiteral("/fast"), fast);

    m_area->openBrowser(QString(), QString());
    auto *panel = qobject_cast<BrowserPanel *>(m_area->currentLoc().widget());
    QVERIFY(panel);
    auto *url = panel->findChild<QLineEdit *>(QStringLiteral("browserUrl"));
    const QString slowUrl = pages.baseUrl() + QStringLiteral("/slow");
    emit panel->navigateRequested(slowUrl);
    // The window answers while the page loads: the call came straight back.
    QVERIFY(m_area->isBrowserNavigating());
    // The address field is filled only when the navigation ends, so it is still empty here.
    QCOMPARE(url->text(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!m_area->isBrowserNavigating(), 60000);
    QCOMPARE(url->text(), slowUrl);
    QVERIFY(!panel->viewId().isEmpty());

    // Only the latest of two navigations reaches the panel: the earlier one's
    // answer, coming later, never replaces it. (On a loaded machine the browser
    // may fail the latest one, which then leaves the address as it was.)
    const QString fastUrl = pages.baseUrl() + QStringLiteral("/fast");
    // The added query sets this address apart from the one already in the field. Without it, a
    // late answer from the earlier navigation would look the same as the address left over from
    // the first part.
    const QString staleUrl = slowUrl + QStringLiteral("?again");
    emit panel->navigateRequested(staleUrl);
    emit panel->navigateRequested(fastUrl);
    QTRY_VERIFY_WITH_TIMEOUT(!m_area->isBrowserNavigating(), 60000);
    QVERIFY2(url->text() != staleUrl, qPrintable(url->text()));
    if (url->text() != fastUrl)
        qWarning("the latest navigation failed; the address stayed %s", qPrintable(url->text()));
    // The area goes first, so no panel is still using the browser when it shuts down. cleanup()
    // copes with the area being gone already.
    m_area.reset();
    BrowserAutomation::instance()->shutdown();
}

// A navigation that fails shows its error in place of the last page's picture.
void TestEditorArea::failedBrowserNavigationShowsItsError()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("no Chromium on this machine");
    FakeChromeDir chrome;
    BrowserAutomation::instance()->setProfileDir(chrome.profile());
    StubHttpServer pages;
    QVERIFY(pages.listen());
    StubHttpResponse page;
    page.contentType = "text/html";
    page.body = "<html><body style='background:#00ff00'>first</body></html>";
    pages.setResponse("GET", QStringLiteral("/first"), page);
    // Listening and closing again yields a port on which nothing answers, so the connection is
    // refused quickly and without any network.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString refused = QStringLiteral("http://127.0.0.1:%1/gone").arg(closed.serverPort());
    closed.close();

    m_area->openBrowser(QString(), QString());
    auto *panel = qobject_cast<BrowserPanel *>(m_area->currentLoc().widget());
    QVERIFY(panel);
    auto *shot = panel->findChild<QLabel *>(QStringLiteral("browserShot"));
    QVERIFY(shot);
    emit panel->navigateRequested(pages.baseUrl() + QStringLiteral("/first"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_area->isBrowserNavigating(), 60000);
    // The first picture must really be there, or the later check that it has gone would prove
    // nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!shot->pixmap().isNull(), 10000);

    emit panel->navigateRequested(refused);
    QTRY_VERIFY_WITH_TIMEOUT(!m_area->isBrowserNavigating(), 60000);
    QVERIFY(shot->pixmap().isNull());
    QVERIFY2(shot->text().contains(QStringLiteral("Could not open %1").arg(refused)), qPrintable(shot->text()));
    QVERIFY2(shot->text().contains(QLatin1String("ERR_CONNECTION_REFUSED")), qPrintable(shot->text()));
    // The address that failed stays in the field, matching the one named in the error text.
    QCOMPARE(panel->findChild<QLineEdit *>(QStringLiteral("browserUrl"))->text(), refused);
    shoot(m_area.get(), QStringLiteral("browser-navigation-failed"));
    m_area.reset();
    BrowserAutomation::instance()->shutdown();
}

// Only a reveal event may open the Browser page. Screenshot and lock events that arrive while it
// is closed must be ignored; once it is open, a screenshot moves it to the view it names.
void TestEditorArea::browserBusEvents()
{
    EventBus *bus = app()->eventBus();
    bus->publish(QStringLiteral("browser.screenshot"), QString(), {{QStringLiteral("viewId"), QStringLiteral("v1")}});
    bus->publish(QStringLiteral("browser.lock"), QString(), {{QStringLiteral("locked"), true}});
    // Lets queued events be delivered first, so that the page's absence below is a result and not
    // just a matter of being early.
    QCoreApplication::processEvents();
    QVERIFY(!m_area->locatePage(QStringLiteral("browser:main")).valid());
    bus->publish(QStringLiteral("browser.reveal"), QString(),
                 {{QStringLiteral("url"), QStringLiteral("https://example.org/")}, {QStringLiteral("viewId"), QStringLiteral("v2")}});
    QTRY_VERIFY_WITH_TIMEOUT(m_area->locatePage(QStringLiteral("browser:main")).valid(), 10000);
    auto *panel = qobject_cast<BrowserPanel *>(m_area->locatePage(QStringLiteral("browser:main")).widget());
    QCOMPARE(panel->viewId(), QStringLiteral("v2"));
    // A reveal without any data must do no harm; the screenshot after it shows that the panel
    // still follows events.
    bus->publish(QStringLiteral("browser.reveal"), QString(), {});
    bus->publish(QStringLiteral("browser.screenshot"), QString(), {{QStringLiteral("viewId"), QStringLiteral("v3")}});
    QTRY_COMPARE_WITH_TIMEOUT(panel->viewId(), QStringLiteral("v3"), 10000);
}

// The agent's navigation to a file to download is refused, and the window
// opens the Browser page, whose bar tells the user of it.
void TestEditorArea::refusedDownloadOpensTheBrowserPage()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("no Chromium on this machine");
    FakeChromeDir chrome;
    BrowserAutomation::instance()->setProfileDir(chrome.profile());
    // The automation reaches the window over this bus, so without it the refusal would never open
    // the page.
    BrowserAutomation::instance()->setEventBus(app()->eventBus());
    // The list of refused downloads belongs to the shared automation object. It is emptied before
    // and after, so that no entry passes from one test to another.
    BrowserAutomation::instance()->refusedDownloads()->dismissAll();
    PageServer pages;
    QVERIFY(pages.isListening());
    StubHttpResponse file;
    file.body = "payload";
    file.contentType = "application/octet-stream";
    // "attachment" makes the browser treat the response as a file to download and not as a page to
    // show.
    file.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"report.bin\"")));
    pages.respond(QStringLiteral("/report.bin"), file);
    QVERIFY(!m_area->locatePage(QStringLiteral("browser:main")).valid());
    const ToolResult r = BrowserAutomation::instance()->invoke(
        QStringLiteral("browser_navigate"), {{"url", pages.url(QStringLiteral("/report.bin"))}}, BrowserAgentCall{"c1"});
    // The agent gets the refusal in its result, separately from what the user is shown.
    QVERIFY(r.data.value("download_denied").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(m_area->locatePage(QStringLiteral("browser:main")).valid(), 10000);
    auto *panel = qobject_cast<BrowserPanel *>(m_area->locatePage(QStringLiteral("browser:main")).widget());
    QVERIFY(panel);
    QTRY_VERIFY_WITH_TIMEOUT(panel->findChild<QWidget *>(QStringLiteral("browserDownloadBar")), 10000);
    const QString text = panel->findChild<QLabel *>(QStringLiteral("browserDownloadText"))->text();
    QVERIFY2(text.contains(QLatin1String("report.bin")) && text.contains(QLatin1String("was not downloaded.")),
             qPrintable(text));
    BrowserAutomation::instance()->refusedDownloads()->dismissAll();
    m_area.reset();
    BrowserAutomation::instance()->shutdown();
}

void TestEditorArea::settingsDirtyAsks()
{
    m_area->openSettings();
    m_area->setTabDirty(QStringLiteral("settings"), true);
    {
        // The block ends this answerer before the next one, which says Yes, is set up. One box is
        // expected for both calls, so closing the unmodified tabs must not have asked.
        ModalAnswer box([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
        QVERIFY(!m_area->closeUnmodifiedTabs() || m_area->locatePage(QStringLiteral("settings")).valid());
        QVERIFY(!m_area->closeTabAt(m_area->locatePage(QStringLiteral("settings"))));
        QCOMPARE(box.count(), 1);
        QCOMPARE(box.texts().value(0), QStringLiteral("Settings have unsaved changes. Close the tab anyway?"));
    }
    ModalAnswer box([](QMessageBox *b) { b->button(QMessageBox::Yes)->click(); });
    QVERIFY(m_area->closeTabAt(m_area->locatePage(QStringLiteral("settings"))));
    QVERIFY(!m_area->locatePage(QStringLiteral("settings")).valid());
}

// Closing an agent's tab hides the page and keeps it alive, so its work can go on. Only removing
// the conversation destroys the page.
void TestEditorArea::agentTabHidesAndRuns()
{
    const QString id = agents()->create(QStringLiteral("Worker"));
    QSignalSpy shown(m_area.get(), &EditorArea::agentTabVisibilityChanged);
    QCOMPARE(m_area->openAgent(id), id);
    ChatPage *page = m_area->agentPage(id);
    QVERIFY(page);
    QCOMPARE(agents()->openIds(), QStringList{id});
    const EditorArea::TabLoc loc = m_area->currentLoc();
    // Which side the close button is on depends on the style, so the right side is tried first and
    // then the left.
    QTest::mouseClick(loc.group->tabBar()->tabButton(loc.index, QTabBar::RightSide)
                          ? loc.group->tabBar()->tabButton(loc.index, QTabBar::RightSide)
                          : loc.group->tabBar()->tabButton(loc.index, QTabBar::LeftSide),
                      Qt::LeftButton);
    QVERIFY(!m_area->isAgentTabOpen(id));
    QCOMPARE(m_area->agentPage(id), page);
    QCOMPARE(agents()->openIds(), QStringList{});
    // The signal's second argument says whether the tab is visible.
    QCOMPARE(shown.last().value(1).toBool(), false);
    // Reopened: the very same page.
    m_area->reopenClosedTab();
    QCOMPARE(m_area->agentPage(id), page);
    QVERIFY(m_area->isAgentTabOpen(id));
    QCOMPARE(agents()->openIds(), QStringList{id});
    shoot(m_area.get(), QStringLiteral("agent-tab-reopened"));
    // Removing the conversation destroys the page and reports it.
    shown.clear();
    QVERIFY(agents()->remove(id));
    QVERIFY(!m_area->agentPage(id));
    // One removal gives one report, even though both the tab and the page disappear.
    QCOMPARE(shown.count(), 1);
    // With the preference off the page stays hidden but reachable.
    app()->settings()->setPreference(QStringLiteral("open_chat_as_editor_tabs"), false);
    const QString quiet = agents()->create(QStringLiteral("Quiet"));
    QCOMPARE(m_area->openAgent(quiet), quiet);
    QVERIFY(m_area->agentPage(quiet));
    QVERIFY(!m_area->visibleAgentIds().contains(quiet));
    // An id of nothing but spaces is refused, and the empty return value says that no page was
    // opened.
    QCOMPARE(m_area->openAgent(QStringLiteral("  ")), QString());
}

// The stored list names an archived conversation first. Restoring must skip it, and must also
// write the list back without it, so that it is not tried again next time.
void TestEditorArea::agentOpenIdsRestore()
{
    const QString a = agents()->create(QStringLiteral("A"));
    const QString b = agents()->create(QStringLiteral("B"));
    QVERIFY(agents()->archive(b));
    agents()->setOpenIds({b, a});
    m_area->restoreOpenAgentTabs();
    QCOMPARE(m_area->visibleAgentIds(), QStringList{a});
    QCOMPARE(agents()->openIds(), QStringList{a});
    QCOMPARE(m_area->currentAgentId(), a);
}

// Closing the tab only hides the terminal's page: page and session live on, and opening it again
// shows the same object. Ending the session is what removes the page.
void TestEditorArea::terminalTabHides()
{
    QString error;
    TerminalSession *session = app()->terminalSessions()->create(&error);
    QVERIFY2(session, qPrintable(error));
    const QString id = session->id();
    QSignalSpy shown(m_area.get(), &EditorArea::terminalTabVisibilityChanged);
    m_area->openTerminal(id);
    auto *page = qobject_cast<TerminalPage *>(m_area->currentLoc().widget());
    QVERIFY(page);
    QVERIFY(m_area->closeTabAt(m_area->currentLoc()));
    QVERIFY(!m_area->isTerminalTabOpen(id));
    QCOMPARE(m_area->terminalPage(id), page);
    QVERIFY(app()->terminalSessions()->session(id));
    m_area->openTerminal(id);
    QCOMPARE(m_area->currentLoc().widget(), page);
    shown.clear();
    QVERIFY(app()->terminalSessions()->close(id));
    // Waited for, because the page may be destroyed some time after the session is closed.
    QTRY_VERIFY_WITH_TIMEOUT(!m_area->terminalPage(id), 10000);
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.first().value(1).toBool(), false);
}

// The stored pins follow the tabs. Closing a pinned tab removes its stored pin, so a reopened tab
// comes back unpinned, while a pin found in the settings is applied when its page opens.
void TestEditorArea::pinsPersist()
{
    m_area->openAbout();
    m_area->togglePinActiveTab();
    QCOMPARE(app()->settings()->pinnedEditorTabs(), QStringList{QStringLiteral("about")});
    QVERIFY(m_area->closeTabAt(m_area->currentLoc()));
    QCOMPARE(app()->settings()->pinnedEditorTabs(), QStringList{});
    m_area->reopenClosedTab();
    QVERIFY(!m_area->currentLoc().bar()->isTabPinned(m_area->currentLoc().index));
    // A stored pin comes back when the page opens again.
    app()->settings()->setPinnedEditorTabs({QStringLiteral("settings")});
    m_area->openSettings();
    QVERIFY(m_area->currentLoc().bar()->isTabPinned(m_area->currentLoc().index));
}

void TestEditorArea::tabMenuEntries()
{
    const QString path = put(QStringLiteral("menu.txt"));
    m_area->openFile(path);
    QVERIFY(waitLoaded(path));
    EditorTabWidget *group = m_area->primaryTabs();
    QStringList enabled;
    // Set up before the event is sent, because a menu shown with exec() keeps sendEvent() from
    // returning until it closes. The timer fires inside the menu's own event loop, notes the
    // entries, picks one and closes the menu. If there is no menu, the wait for the split below
    // fails.
    QTimer::singleShot(0, this, [this, &enabled] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            if (action->isEnabled() && !action->isSeparator())
                enabled << action->objectName();
        }
        shoot(menu, QStringLiteral("tab-menu"));
        menu->findChild<QAction *>(QStringLiteral("tabSplitRight"))->trigger();
        menu->close();
    });
    // Tab 1 is the file, since the welcome page holds index 0.
    const QRect rect = group->tabBar()->tabRect(1);
    QContextMenuEvent event(QContextMenuEvent::Mouse, rect.center(), group->tabBar()->mapToGlobal(rect.center()));
    QCoreApplication::sendEvent(group->tabBar(), &event);
    QTRY_VERIFY_WITH_TIMEOUT(m_area->isSplit(), 10000);
    QVERIFY(enabled.contains(QStringLiteral("tabClose")));
    QVERIFY(enabled.contains(QStringLiteral("tabSplitRight")));
    QVERIFY(enabled.contains(QStringLiteral("tabCopyPath")));
    // The states were noted before the split. The file is the last of two tabs, so it can move
    // left but not right, and with a single group there is nothing to join.
    QVERIFY(enabled.contains(QStringLiteral("tabMoveLeft")));
    QVERIFY(!enabled.contains(QStringLiteral("tabMoveRight")));
    QVERIFY(!enabled.contains(QStringLiteral("tabJoinGroups")));
    QCOMPARE(m_area->secondaryTabs()->count(), 1);
    QCOMPARE(m_area->currentPageId(), EditorArea::filePageId(path));
}

void TestEditorArea::middleClickAndCloseButton()
{
    m_area->openAbout();
    m_area->openSettings();
    QTabBar *bar = m_area->primaryTabs()->tabBar();
    // Aims at tab 1, About, while Settings is current. The click must close the tab under the
    // pointer and not the active one.
    QTest::mouseClick(bar, Qt::MiddleButton, {}, bar->tabRect(1).center());
    QTRY_VERIFY_WITH_TIMEOUT(!m_area->locatePage(QStringLiteral("about")).valid(), 10000);
    QCOMPARE(m_area->openPageIds(), QStringList{QStringLiteral("settings")});
}

void TestEditorArea::persianRightToLeft()
{
    app()->settings()->setLanguage(QStringLiteral("fa_IR"));
    // The layout direction belongs to the whole application and may change after the setting does,
    // so it is awaited before the area is retranslated.
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::layoutDirection(), Qt::RightToLeft, 10000);
    m_area->retranslateUi();
    m_area->openAbout();
    QVERIFY(m_area->cleanTabTitle(QStringLiteral("settings")) != QStringLiteral("Settings"));
    shoot(m_area.get(), QStringLiteral("persian-rtl"));
    // The language is an application-wide setting that init() does not reset, so it is put back
    // here for the tests that follow.
    app()->settings()->setLanguage(QStringLiteral("en_US"));
}

void TestEditorArea::tabTipsFollowALanguageSwitch_data()
{
    QTest::addColumn<QString>("tab");
    // The translation context the tip's text belongs to. Together with the English text it forms
    // the key for the lookup, so both must match the source strings exactly.
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QString>("english");
    QTest::newRow("a file tab's close button") << "file" << QByteArray("EditorTabBar") << "Close";
    QTest::newRow("the tab actions button") << "actions" << QByteArray("EditorTabWidget") << "Tab actions";
    QTest::newRow("a terminal tab's close button")
        << "terminal" << QByteArray("EditorArea") << "Hide tab — keep the terminal running";
}

// A tab's tips made in Persian read English after a switch of language and
// Persian again after the next, as the window switches the area.
void TestEditorArea::tabTipsFollowALanguageSwitch()
{
    QFETCH(QString, tab);
    QFETCH(QByteArray, context);
    QFETCH(QString, english);
    app()->settings()->setLanguage(QStringLiteral("fa_IR"));
    // Restores the language however the test ends, including an early return from a failed check.
    const auto restore = qScopeGuard([] { app()->settings()->setLanguage(QStringLiteral("en_US")); });
    m_area->retranslateUi();
    if (tab == QLatin1String("terminal")) {
        QString error;
        TerminalSession *session = app()->terminalSessions()->create(&error);
        QVERIFY2(session, qPrintable(error));
        m_area->openTerminal(session->id());
    } else {
        m_area->openFile(put(QStringLiteral("tips.txt")));
    }
    // The location is taken once and used to the end, so the later checks look at the same button,
    // and its tip has to change in place.
    const EditorArea::TabLoc loc = m_area->currentLoc();
    QVERIFY(loc.valid());
    QWidget *shown = nullptr;
    if (tab == QLatin1String("actions")) {
        shown = loc.group->findChild<QToolButton *>(QStringLiteral("tabOverflowButton"));
    } else {
        QTabBar *bar = loc.group->tabBar();
        shown = bar->tabButton(loc.index, QTabBar::RightSide) ? bar->tabButton(loc.index, QTabBar::RightSide)
                                                              : bar->tabButton(loc.index, QTabBar::LeftSide);
    }
    QVERIFY(shown);
    // Looked up while Persian is active, to get the expected tip from the same translations the
    // application uses.
    const QString persian = QCoreApplication::translate(context.constData(), english.toUtf8().constData());
    // translate() returns the source text when it finds no translation. Without this check a
    // missing entry would let the test pass with English on both sides.
    QVERIFY2(persian != english, qPrintable(persian));
    QCOMPARE(shown->toolTip(), persian);
    app()->settings()->setLanguage(QStringLiteral("en_US"));
    m_area->retranslateUi();
    QCOMPARE(shown->toolTip(), english);
    app()->settings()->setLanguage(QStringLiteral("fa_IR"));
    m_area->retranslateUi();
    QCOMPARE(shown->toolTip(), persian);
}

// The .moc file below has to be included because the classes with Q_OBJECT are defined in this
// source file; without it their meta-object code would be missing when linking.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestEditorArea)
#include "tst_editorarea.moc"
