// The welcome tab: texts by sign-in state, its requests, the recent list and
// the narrow layout; pictures signed in and out, narrow and wide, and in
// Persian right to left.
#include "windowrig.h"

#include "tests/support/testshots.h"
#include "ui/window/welcomepage.h"

#include <QListWidget>
#include <QPushButton>

namespace {

// Settings belong to the application, not to a page, so a change made in one test stays for the
// next unless init() or cleanup() undoes it.
AppSettings *settings()
{
    return app()->settings();
}

QPushButton *button(WelcomePage &page, int index)
{
    // The action row's order: account, second account, open folder, new agent.
    QList<QPushButton *> buttons = page.findChildren<QPushButton *>();
    // The index counts push buttons in the order findChildren() meets them, so a new button ahead
    // of these would shift the indexes used in the tests below. An index past the end gives a null
    // pointer.
    return buttons.value(index);
}

QLabel *label(WelcomePage &page, const char *name)
{
    // The name must equal the label's object name exactly; findChild() returns null when no label
    // carries it.
    return page.findChild<QLabel *>(QString::fromLatin1(name));
}

} // namespace

// The tests build their own WelcomePage, so what carries over between them is application state:
// the recent list, the language, the layout direction and the open workspace.
class TestWelcomePage final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void textsBySignIn_data();
    void textsBySignIn();
    void noOpenFolderInviteWhileAFolderIsOpen();
    void buttonsAsk_data();
    void buttonsAsk();
    void recentEntries();
    void recentEntryShowsControlsInItsName_data();
    void recentEntryShowsControlsInItsName();
    void emptyRecentHidesTheList();
    void doubleClickOpensOnce();
    void narrowAndWide();
    void pictures_data();
    void pictures();

private:
    // Lives as long as the test object, so folders made for one data row still exist in later
    // ones; the recent list that points at them is what init() empties.
    QTemporaryDir m_folders;
};

void TestWelcomePage::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, which need this directory for their
    // recent entries.
    QVERIFY(m_folders.isValid());
}

// Runs before each test function and before each of its data rows, so item(0) in a recent list is
// an entry the running test added itself.
void TestWelcomePage::init()
{
    settings()->clearRecentWorkspaces();
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

// Qt Test calls this even after a failed check has returned early from the test body. A reset at
// the end of pictures() would be skipped then, and the Persian texts would leak into the tests
// that compare English ones.
void TestWelcomePage::cleanup()
{
    settings()->setLanguage(QStringLiteral("en"));
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestWelcomePage::textsBySignIn_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("second");
    QTest::newRow("signed out") << false << QString() << "Build with Vorlex" << "Sign in" << "Create account";
    QTest::newRow("signed in with a name") << true << "Uma" << "Welcome back, Uma" << "Open settings" << "Sign out";
    // An empty name must not leave a gap after the comma: the greeting falls back to "there".
    QTest::newRow("signed in, empty name") << true << QString() << "Welcome back, there" << "Open settings"
                                           << "Sign out";
    // The angle brackets must reach the title unchanged, neither stripped nor escaped.
    QTest::newRow("name with markup stays text") << true << "<b>Uma</b>" << "Welcome back, <b>Uma</b>"
                                                 << "Open settings" << "Sign out";
}

void TestWelcomePage::textsBySignIn()
{
    QFETCH(bool, signedIn);
    QFETCH(QString, name);
    QFETCH(QString, title);
    QFETCH(QString, account);
    QFETCH(QString, second);
    WelcomePage page(app()->uiServices());
    page.setLoggedIn(signedIn, name);
    QCOMPARE(label(page, "welcomeTitle")->text(), title);
    // text() returns the raw string whatever the format is, so the comparison above would also
    // pass for a label that draws the name in bold. The default AutoText format would take
    // "<b>Uma</b>" for rich text; only PlainText shows the tags.
    QCOMPARE(label(page, "welcomeTitle")->textFormat(), Qt::PlainText);
    QCOMPARE(button(page, 0)->text(), account);
    QCOMPARE(button(page, 1)->text(), second);
    QCOMPARE(button(page, 2)->text(), QStringLiteral("Open folder"));
    QCOMPARE(button(page, 3)->text(), QStringLiteral("New agent"));
    QCOMPARE(button(page, 2)->objectName(), QStringLiteral("welcomePrimaryAction"));
    QCOMPARE(label(page, "welcomeSubtitle")->text(),
             signedIn ? QStringLiteral("Open a project folder to browse and edit files. Agents use cloud models via "
                                       "vorlex-server after sign-in.")
                      : QStringLiteral("Open a folder to start coding. Sign in to use cloud Agents through "
                                       "vorlex-server — local files never need a cloud key."));
    QVERIFY(page.findChild<QLabel *>(QStringLiteral("welcomeMark")));
}

void TestWelcomePage::noOpenFolderInviteWhileAFolderIsOpen()
{
    WelcomePage page(app()->uiServices());
    // isVisible() is true only when the parents are shown too, so the page has to be on screen
    // before the subtitle's visibility means anything.
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QLabel *subtitle = label(page, "welcomeSubtitle");
    QVERIFY(subtitle->isVisible());
    QVERIFY(subtitle->text().startsWith(QLatin1String("Open a folder to start coding")));
    QTemporaryDir folder;
    QVERIFY(app()->workspaceService()->open(QDir(folder.path()).canonicalPath()).ok);
    // No event loop runs between open() and this check, so the page has to react while the service
    // is still in the call. The same holds for close() below, which also leaves no folder open for
    // the tests that follow.
    QVERIFY(!subtitle->isVisible());
    app()->workspaceService()->close();
    QVERIFY(subtitle->isVisible());
}

void TestWelcomePage::buttonsAsk_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<int>("index");
    // Holds the signal's normalized signature. It is compared as a string with the list in
    // buttonsAsk(), so it must match an entry there character for character.
    QTest::addColumn<QString>("signal");
    QTest::newRow("signed out, account button") << false << 0 << "signInRequested()";
    QTest::newRow("signed out, second button") << false << 1 << "registerRequested()";
    QTest::newRow("signed in, account button") << true << 0 << "openSettingsRequested()";
    QTest::newRow("signed in, second button") << true << 1 << "signOutRequested()";
    QTest::newRow("open folder") << false << 2 << "openFolderRequested()";
    QTest::newRow("new agent") << true << 3 << "openChatRequested()";
}

void TestWelcomePage::buttonsAsk()
{
    QFETCH(bool, signedIn);
    QFETCH(int, index);
    QFETCH(QString, signal);
    WelcomePage page(app()->uiServices());
    page.setLoggedIn(signedIn, QStringLiteral("Uma"));
    const QStringList all{"signInRequested()",     "registerRequested()", "signOutRequested()",
                          "openSettingsRequested()", "openChatRequested()", "openFolderRequested()"};
    // QSignalSpy is a QObject and cannot be copied into a list, so the list holds shared pointers.
    QList<std::shared_ptr<QSignalSpy>> spies;
    // The leading "2" is the code the SIGNAL() macro puts before a signature; the names are
    // run-time strings here, so it is added by hand. Without it the spy would not accept the
    // string as a signal.
    for (const QString &s : all)
        spies << std::make_shared<QSignalSpy>(&page, (QByteArray("2") + s.toLatin1()).constData());
    button(page, index)->click();
    // Checks the silent signals as well as the expected one: for "signed out, second button",
    // registerRequested() counts 1 and the other five count 0.
    for (int i = 0; i < all.size(); ++i)
        QCOMPARE(spies.at(i)->count(), all.at(i) == signal ? 1 : 0);
}

void TestWelcomePage::recentEntryShowsControlsInItsName_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("shown");
    // U+202E is the bytes e2 80 ae in UTF-8, and the row must show them as readable text:
    // re\xe2\x80\xaetxt.sh with single backslashes. Drawn as it is, the character would reverse
    // what follows it.
    QTest::newRow("right-to-left override") << QStringLiteral("re\u202Etxt.sh") << QStringLiteral("re\\xe2\\x80\\xaetxt.sh");
    QTest::newRow("first strong isolate") << QStringLiteral("a\u2068b") << QStringLiteral("a\\xe2\\x81\\xa8b");
}

// A recent folder's name cannot pass for another, in its row or its tip.
void TestWelcomePage::recentEntryShowsControlsInItsName()
{
    QFETCH(QString, folder);
    QFETCH(QString, shown);
    const QString path = QDir(m_folders.path()).filePath(folder);
    QVERIFY(QDir().mkpath(path));
    settings()->addRecentWorkspace(path);
    WelcomePage page(app()->uiServices());
    auto *list = page.findChild<QListWidget *>(QStringLiteral("recentList"));
    QVERIFY(list);
    QCOMPARE(list->item(0)->text(), shown);
    // Only the end is compared, because the tip begins with the path of the temporary directory,
    // which differs from run to run.
    QVERIFY2(list->item(0)->toolTip().endsWith(shown), qPrintable(list->item(0)->toolTip()));
}

void TestWelcomePage::recentEntries()
{
    const QString alpha = QDir(m_folders.path()).filePath(QStringLiteral("alpha"));
    // A name that percent-decoding would damage: %41 stands for "A", so a decoded path would end
    // in "50% aA", while the first percent sign starts no valid escape at all.
    const QString percent = QDir(m_folders.path()).filePath(QStringLiteral("50% a%41"));
    QVERIFY(QDir().mkpath(alpha) && QDir().mkpath(percent));
    settings()->addRecentWorkspace(alpha);
    settings()->addRecentWorkspace(QStringLiteral("ssh+dev@box:///srv/app"));
    settings()->addRecentWorkspace(percent);
    WelcomePage page(app()->uiServices());
    auto *list = page.findChild<QListWidget *>(QStringLiteral("recentList"));
    QCOMPARE(list->count(), 3);
    // Newest first; an SSH entry names its folder and its target.
    QCOMPARE(list->item(0)->text(), QStringLiteral("50% a%41"));
    QCOMPARE(list->item(1)->text(), QStringLiteral("app  —  SSH · dev@box"));
    QCOMPARE(list->item(2)->text(), QStringLiteral("alpha"));
    QCOMPARE(list->item(1)->toolTip(), QStringLiteral("ssh+dev@box:///srv/app"));
    QCOMPARE(list->item(2)->toolTip(), QDir::toNativeSeparators(alpha));
    // Opening hands over the canonical URI, which names the folder exactly.
    QSignalSpy open(&page, &WelcomePage::openRecentFolderRequested);
    // Emitting the list's own signal tests the page's handler without showing the page or
    // depending on how the platform activates an entry.
    emit list->itemActivated(list->item(0));
    QCOMPARE(open.count(), 1);
    // Parsing the URI back must give the original path, so both percent signs have to survive the
    // round trip.
    QCOMPARE(WorkspaceHandle::parse(open.first().first().toString()).path, percent);
    // The list follows the setting.
    settings()->addRecentWorkspace(alpha);
    // Alpha was the oldest entry; adding it again moves it to the top. The pointer from before is
    // used again, so the page must refill the same list widget and not replace it.
    QCOMPARE(list->item(0)->text(), QStringLiteral("alpha"));
}

void TestWelcomePage::emptyRecentHidesTheList()
{
    WelcomePage page(app()->uiServices());
    page.resize(800, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto *header = page.findChild<QLabel *>(QStringLiteral("sidePanelTitle"));
    QVERIFY(header->isHidden());
    // With nothing to list there is no list at all.
    QVERIFY(!page.findChild<QListWidget *>(QStringLiteral("recentList")));
    settings()->addRecentWorkspace(m_folders.path());
    // Looked up again because the widget is made only when the first entry arrives, and it must be
    // there as soon as the setting has changed.
    auto *list = page.findChild<QListWidget *>(QStringLiteral("recentList"));
    QVERIFY(list && list->isVisible() && header->isVisible());
    // Below its header, above the stretch.
    QCOMPARE(page.layout()->indexOf(list), page.layout()->indexOf(header) + 1);
    // Clearing hides the list but keeps the widget, which is why the pointer is still used on the
    // next line.
    settings()->clearRecentWorkspaces();
    QVERIFY(list->isHidden() && header->isHidden());
    QCOMPARE(header->text(), QStringLiteral("Recent"));
}

void TestWelcomePage::doubleClickOpensOnce()
{
    settings()->addRecentWorkspace(m_folders.path());
    WelcomePage page(app()->uiServices());
    page.resize(800, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto *list = page.findChild<QListWidget *>(QStringLiteral("recentList"));
    // A precondition for the counts below: with a style that activates on a single click, the
    // first click alone would already open the folder.
    QVERIFY(!page.style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, list));
    QSignalSpy open(&page, &WelcomePage::openRecentFolderRequested);
    // visualItemRect() gives viewport coordinates, so the mouse events below go to viewport() and
    // not to the list itself.
    const QPoint at = list->visualItemRect(list->item(0)).center();
    QSignalSpy dbl(list, &QListWidget::itemDoubleClicked);
    QSignalSpy act(list, &QListWidget::itemActivated);
    // A user's double click: a press and release, then the second press as a double click.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    // This platform activates an entry on a double click.
    QCOMPARE(dbl.count(), 1);
    QCOMPARE(act.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(open.count(), 1, 10000);
    // Delivers events still waiting, so a second request queued by the same double click would
    // show in the count below.
    QCoreApplication::processEvents();
    QCOMPARE(open.count(), 1);
    // Enter on the current entry opens it once too.
    list->setFocus();
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_Return);
    // The spy counts on from the double click: one request from the mouse plus one from the key
    // makes 2.
    QCOMPARE(open.count(), 2);
}

void TestWelcomePage::narrowAndWide()
{
    settings()->addRecentWorkspace(m_folders.path());
    WelcomePage page(app()->uiServices());
    page.resize(700, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto *list = page.findChild<QListWidget *>(QStringLiteral("recentList"));
    QCOMPARE(page.layout()->contentsMargins(), QMargins(64, 48, 64, 48));
    QCOMPARE(list->maximumWidth(), 420);
    // The first and the last button at the same height mean the four stand in one row.
    QCOMPARE(button(page, 0)->y(), button(page, 3)->y());
    QCOMPARE(button(page, 0)->minimumHeight(), 42);

    // One pixel below the limit of 640. The new layout may come only with later events, so the
    // checks that follow a resize wait for it first.
    page.resize(639, 600);
    QTRY_COMPARE_WITH_TIMEOUT(page.layout()->contentsMargins(), QMargins(18, 20, 18, 20), 10000);
    // QWIDGETSIZE_MAX is Qt's value for no maximum, so the 420 limit of the wide layout has been
    // lifted.
    QCOMPARE(list->maximumWidth(), QWIDGETSIZE_MAX);
    QTRY_VERIFY_WITH_TIMEOUT(button(page, 0)->y() < button(page, 1)->y(), 10000);
    QVERIFY(button(page, 1)->y() < button(page, 2)->y() && button(page, 2)->y() < button(page, 3)->y());
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(button(page, i)->minimumHeight(), 46);
        // The buttons fill the width between the two side margins of 18: 639 - 36 = 603.
        QCOMPARE(button(page, i)->width(), page.width() - 36);
    }

    // Exactly 640 already counts as wide, and coming back from narrow must restore both the
    // margins and the single row.
    page.resize(640, 600);
    QTRY_COMPARE_WITH_TIMEOUT(page.layout()->contentsMargins(), QMargins(64, 48, 64, 48), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(button(page, 0)->y(), button(page, 3)->y(), 10000);
}

void TestWelcomePage::pictures_data()
{
    QTest::addColumn<bool>("signedIn");
    // 900 and 420 lie on either side of the 640 limit, so the pictures show both layouts.
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("persian");
    QTest::addColumn<QString>("name");
    QTest::newRow("signed out, wide") << false << 900 << false << "welcome-signed-out-wide";
    QTest::newRow("signed in, wide") << true << 900 << false << "welcome-signed-in-wide";
    QTest::newRow("signed out, narrow") << false << 420 << false << "welcome-signed-out-narrow";
    QTest::newRow("signed in, narrow") << true << 420 << false << "welcome-signed-in-narrow";
    QTest::newRow("Persian, right to left") << true << 900 << true << "welcome-fa-rtl";
    QTest::newRow("Persian, narrow") << false << 420 << true << "welcome-fa-rtl-narrow";
}

void TestWelcomePage::pictures()
{
    QFETCH(bool, signedIn);
    QFETCH(int, width);
    QFETCH(bool, persian);
    QFETCH(QString, name);
    settings()->addRecentWorkspace(m_folders.path());
    settings()->addRecentWorkspace(QStringLiteral("ssh+dev@box:///srv/app"));
    if (persian)
        settings()->setLanguage(QStringLiteral("fa_IR"));
    WelcomePage page(app()->uiServices());
    page.setLoggedIn(signedIn, QStringLiteral("Uma"));
    page.resize(width, 640);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // The left-to-right order of buttons is compared only from 640 up, since the narrow layout
    // stacks them and x would say nothing. The text check just asks for something other than
    // English, so it does not depend on the wording of the translation.
    if (persian) {
        QCOMPARE(page.layoutDirection(), Qt::RightToLeft);
        QVERIFY(button(page, 2)->text() != QStringLiteral("Open folder"));
        // Right to left: the first button stands at the right.
        if (width >= 640)
            QVERIFY(button(page, 0)->x() > button(page, 3)->x());
    }
    QVERIFY(TestShots::save(&page, QStringLiteral("window"), name));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestWelcomePage)
#include "tst_welcomepage.moc"
