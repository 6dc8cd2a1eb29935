// The window's status line, output badge, announcement banner, sign-in
// prompt and account dialog, and its update button, over a stand-in backend
// and a stand-in update feed on 127.0.0.1.
#include "windowrig.h"

#include "core/account/productnotificationstore.h"
#include "core/settings/securestore.h"
#include "core/update/updateservice.h"
#include "tests/support/standinforge.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testshots.h"
#include "ui/account/authdialog.h"
#include "ui/account/productbanner.h"
#include "ui/account/signinpromptoverlay.h"
#include "core/lsp/lspmanager.h"
#include "ui/chat/chatpage.h"
#include "ui/editor/editorarea.h"
#include "ui/chrome/sidepanel.h"
#include "ui/chrome/activitybar.h"
#include "ui/chrome/commandpalette.h"
#include "ui/ssh/remotefolderpickerdialog.h"
#include "ui/ssh/portforwarddialog.h"
#include "ui/ssh/openremotefolderdialog.h"
#include "ui/ssh/connecthostdialog.h"
#include "ui/git/gitcredentialdialog.h"
#include "ui/git/gitaskpassdialog.h"
#include "ui/account/phoneverifydialog.h"
#include "ui/settings/settingspage.h"
#include "ui/chrome/problemspanel.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/fileeditorwidget.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTabBar>
#include <QTextEdit>

namespace {

// Upper limit, in milliseconds, for the polled waits and for the package build. The QTRY macros go
// on as soon as their condition holds, so a large value costs time only when a test fails.
constexpr int kWaitMs = 15000;
const QString kInbox = QStringLiteral("/api/v1/notifications/inbox");
// What stands between two parts of the status line. statusLineParts also splits the line on it to
// count the parts, so the expected texts and the count depend on the same spacing.
const QString kDot = QStringLiteral("  \u00B7  ");
// The output toggle's bare text. The badge is this glyph, a space and the count, so with five
// unread lines the button reads the glyph followed by " 5".
const QString kGlyph = QString(QChar(0x25EB));

// The application's one settings object, shared by the window and all tests here. What a test sets
// lasts until init(), a scope guard or the test itself puts it back.
AppSettings *settings()
{
    return app()->settings();
}

// Builds the inbox answer as {"items":[...]}. An empty list gives {"items":[]}, the "nothing to
// announce" answer that initTestCase() installs.
QByteArray inboxJson(const QList<QJsonObject> &items)
{
    QJsonArray array;
    for (const QJsonObject &o : items)
        array.append(o);
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), array}}).toJson(QJsonDocument::Compact);
}

// One announcement marked for both the inbox and the banner, so that only the id and the action
// differ between rows. The id is worked into the texts: id 41 gives the title "Announcement 41",
// which lets a test tell whose banner it sees.
QJsonObject bannerItem(qint64 id, const QString &actionType, const QString &payload)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("title"), QStringLiteral("Announcement %1").arg(id)},
                       {QStringLiteral("body"), QStringLiteral("Body %1").arg(id)},
                       {QStringLiteral("show_banner"), true},
                       {QStringLiteral("surfaces"), QJsonArray{QStringLiteral("inbox"), QStringLiteral("banner")}},
                       {QStringLiteral("action_type"), actionType},
                       {QStringLiteral("action_payload"), payload}};
}

// Catches what the window hands to the desktop.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened. init() empties the list, so an entry found in a
    // test was opened during that test.
    QList<QUrl> urls;
public slots:
    // Called by its name through QDesktopServices::setUrlHandler, so it has to stay a slot named
    // "open" that takes a QUrl. Renaming it would still compile, and the addresses would stop
    // arriving.
    void open(const QUrl &url) { urls << url; }
};

} // namespace

namespace {

// True when the text has at least one letter of some script, so Persian words pass as English ones
// do. An empty text, a lone glyph or "99+" has no letter and fails.
bool lettered(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isLetter(); });
}

// The controls under `root`'s window that a screen reader reaches without a
// name, read from their accessible interface: buttons, fields, boxes,
// sliders, a tab bar's tabs and any other widget that takes the focus.
// `seen` counts the controls read.
QStringList namelessControls(QWidget *root, const QString &state, int &seen)
{
    QStringList nameless;
    // The sweep covers the whole window that holds `root`, not just the part below it, so a caller
    // may pass the window or a widget inside it.
    QWidget *top = root->window();
    for (QWidget *w : top->findChildren<QWidget *>()) {
        // Skips what is hidden within the window, and also dialogs and pop-ups: those are
        // descendants in the object tree but are windows of their own.
        if (!w->isVisibleTo(top) || w->window() != top)
            continue;
        // Known control classes count whatever their focus policy is. The last term adds other
        // widgets that the Tab key reaches; StrongFocus and WheelFocus contain the TabFocus bit,
        // while ClickFocus alone does not.
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w)
                             || qobject_cast<QTextEdit *>(w) || qobject_cast<QPlainTextEdit *>(w)
                             || qobject_cast<QComboBox *>(w) || qobject_cast<QAbstractSlider *>(w)
                             || qobject_cast<QTabBar *>(w) || (w->focusPolicy() & Qt::TabFocus);
        // A scroll area's viewport and bars are read through their area.
        if (!control || qobject_cast<QScrollBar *>(w) || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        // Counted after the filters and never reset here, so a caller can add up several sweeps.
        // The callers check a least number, because a sweep that read nothing would also return an
        // empty list.
        ++seen;
        // The interface may be null. The name is then empty, so the control is reported as
        // nameless instead of being passed over.
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
        const QString name = face ? face->text(QAccessible::Name) : QString();
        // A combo box is read by its value, as Qt reads it.
        const QString value = face && face->valueInterface() ? face->valueInterface()->currentValue().toString()
                                                             : QString();
        // A combo box passes when its name or its current value holds a letter. For the other
        // controls the name alone has to.
        const QString said = qobject_cast<QComboBox *>(w) ? name + value : name;
        if (!lettered(said))
            nameless << QStringLiteral("%1: %2 %3").arg(state, QString::fromLatin1(w->metaObject()->className()),
                                                        w->objectName());
        // The bar itself was judged above like the other controls; here each tab is judged on its
        // own. The role check keeps to the page tabs, since a tab bar can have other accessible
        // children, such as its scroll buttons.
        if (auto *tabs = qobject_cast<QTabBar *>(w); tabs && face) {
            for (int i = 0; i < face->childCount(); ++i) {
                QAccessibleInterface *tab = face->child(i);
                if (tab && tab->role() == QAccessible::PageTab && !lettered(tab->text(QAccessible::Name)))
                    nameless << QStringLiteral("%1: %2 tab %3").arg(state, w->objectName()).arg(i);
            }
        }
    }
    return nameless;
}

} // namespace

class TestWindowStatus final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void statusLineParts();
    void controlsInNamesShowInTheStatusLine_data();
    void controlsInNamesShowInTheStatusLine();
    void outputBadge_data();
    void outputBadge();
    void bannerFollowsSignIn_data();
    void bannerFollowsSignIn();
    void signInPromptOnceUntilSkipped();
    void authErrorsInlineOrInABox();
    void signOutTheStoreKeepsIsToldInTheLogs_data();
    void signOutTheStoreKeepsIsToldInTheLogs();
    void accountDialogStartsBrowserSignIn();
    void checkFindsThenDownloads();
    void restartToUpdateAsksAboutUnsavedEditors_data();
    void restartToUpdateAsksAboutUnsavedEditors();
    void rightToLeftStatusBar();
    void frameAndStatusControlsHaveNames_data();
    void frameAndStatusControlsHaveNames();
    void everyControlOfTheWindowHasAName_data();
    void everyControlOfTheWindowHasAName();
    void problemsPanelSpeaksTheWindowsLanguage_data();
    void problemsPanelSpeaksTheWindowsLanguage();
    void everyControlOfALaterPageHasAName_data();
    void everyControlOfALaterPageHasAName();
    void everyControlOfADialogHasAName_data();
    void everyControlOfADialogHasAName();

private:
    void signIn();
    void signOut();
    [[nodiscard]] QByteArray deb(const QString &version);
    void publishRelease();

    StubHttpServer m_backend;
    StandInForge m_forge;
    // Registered by pointer as the handler for http and https, so cleanupTestCase() has to
    // unregister it before this object is destroyed.
    UrlCatcher m_catcher;
    // Holds the package trees and built packages of deb(), and so lives as long as the test
    // object.
    QTemporaryDir m_work;
    // The folder of the tests that need one. It is a member and not a local so that it is still
    // there when cleanup() takes the window down, also after a check has ended the test early.
    std::unique_ptr<RigWorkspace> m_workspace;
    // Declared last and therefore destroyed first: a window still standing at the end goes before
    // the workspace and the servers it uses.
    WindowRig m_rig;
};

// Each server listens before its address is handed out, because the origin and base URL are read
// from the running server. All of this is set once; init() puts back only what differs from test
// to test.
void TestWindowStatus::initTestCase()
{
    app()->bootstrap();
    QVERIFY(m_backend.listen());
    // The answer for requests that have no response of their own, so that calls the tests do not
    // care about get an empty object and not an error.
    m_backend.setFallback(StubHttpResponse::json(200, "{}"));
    m_backend.setResponse("GET", QStringLiteral("/api/v1/auth/me"),
                          StubHttpResponse::json(200, R"({"id":7,"email":"u@example.com","full_name":"Uma"})"));
    m_backend.setResponse("POST", QStringLiteral("/api/v1/auth/logout"), StubHttpResponse::json(204, ""));
    m_backend.setResponse("GET", kInbox, StubHttpResponse::json(200, inboxJson({})));
    settings()->setCustomApiBaseUrlEnabled(true);
    settings()->setApiBaseUrl(m_backend.baseUrl());
    QVERIFY(m_forge.listen());
    app()->updateService()->setForgeOriginForTesting(m_forge.origin());
    app()->updateService()->setTransferTimeoutsForTesting(3000, 3000);
    // Both schemes go to the catcher, so opening a web address during a test records it and starts
    // no browser on the machine.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_catcher, "open");
}

// QDesktopServices keeps its handlers for the whole process. They are taken out here while
// m_catcher still exists, so that no later open reaches a destroyed object.
void TestWindowStatus::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

// Puts the shared settings into a known state but builds no window: each test first makes its own
// settings and then calls m_rig.build(), so that the window starts with them.
void TestWindowStatus::init()
{
    resetWorkbenchSettings();
    settings()->clearRecentWorkspaces();
    // Without this the sign-in prompt would lie over the centre of the window in the tests that
    // start signed out. signInPromptOnceUntilSkipped sets it back to false for itself.
    settings()->setAuthPromptSkipped(true);
    m_catcher.urls.clear();
    m_rig = WindowRig();
}

// Also runs after a failed test, so it assumes nothing about how far the test got. The window goes
// first, then the workspace is closed, and only then is its folder dropped, so that nothing still
// has the folder open when it goes.
void TestWindowStatus::cleanup()
{
    m_rig = WindowRig();
    app()->workspaceService()->close();
    m_workspace.reset();
    // Asked first because most tests never sign in, or have signed out already.
    if (app()->sessionManager()->isLoggedIn())
        signOut();
    // rightToLeftStatusBar turns the direction for the whole application. Undone here, it is also
    // undone when that test stops at a failed check.
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

// Signs in without a browser: a session is written to the settings and then restored, as at a
// program start with a kept session. A failed check returns from this helper only, so the calling
// test runs on, though it is already marked as failed.
void TestWindowStatus::signIn()
{
    QVERIFY(settings()->setSession(QStringLiteral("tok-1"), QString(), 7, QStringLiteral("u@example.com"),
                                   QStringLiteral("Uma")));
    app()->sessionManager()->restoreSession();
    QTRY_VERIFY_WITH_TIMEOUT(app()->sessionManager()->isLoggedIn(), kWaitMs);
}

// Waits until the session manager says it is signed out, so a caller can look at the window's
// signed-out state next. cleanup() uses it too.
void TestWindowStatus::signOut()
{
    app()->sessionManager()->logout();
    QTRY_VERIFY_WITH_TIMEOUT(!app()->sessionManager()->isLoggedIn(), kWaitMs);
}

// "told" is the sentence written out in full and not looked up, so a missing translation fails the
// Persian row.
void TestWindowStatus::signOutTheStoreKeepsIsToldInTheLogs_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("told");
    QTest::newRow("English") << "en" << "Could not remove the sign-in from this computer.";
    QTest::newRow("Persian") << "fa_IR" << "حذف ورود از این رایانه ممکن نشد.";
}

// Signing out while the store cannot delete the access token (its file made
// immutable): the window signs out, never with a box, and its Logs tab says
// the sign-in stays on this computer, in the window's language, with the
// store's reason and without the token.
void TestWindowStatus::signOutTheStoreKeepsIsToldInTheLogs()
{
    QFETCH(QString, language);
    QFETCH(QString, told);
    if (QStandardPaths::findExecutable(QStringLiteral("chattr")).isEmpty())
        QSKIP("chattr missing");
    settings()->setLanguage(language);
    // A guard and not a last line, since a failed check returns early and the language would
    // otherwise stay for the next test.
    const auto english = qScopeGuard([] { settings()->setLanguage(QStringLiteral("en")); });
    m_rig.build();
    QVERIFY(m_rig.show());
    signIn();
    const QString file = SecureStore::filePath(QStringLiteral("accessToken"));
    // The rest of the test depends on the token being in this file: freezing a file that holds no
    // token would show nothing.
    QVERIFY(QFileInfo::exists(file));
    // True only when the tool ended by itself within ten seconds with exit code 0. A tool that
    // never started fails the first condition.
    const auto chattr = [&file](const char *flag) {
        QProcess tool;
        tool.start(QStringLiteral("chattr"), {QString::fromLatin1(flag), file});
        return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    };
    // Set up before the flag is, so that every way out of the test thaws the file. The flag has to
    // go first, because an immutable file cannot be deleted; then the token is removed, since the
    // sign-out under test was kept from removing it.
    const auto thaw = qScopeGuard([&chattr] {
        (void)chattr("-i");
        (void)SecureStore::remove(QStringLiteral("accessToken"));
    });
    // Setting the flag needs both the privilege and a file system that has it. Without them the
    // store could delete the token as usual, and there would be nothing to test.
    if (!chattr("+i"))
        QSKIP("this file system keeps no immutable flag");
    auto *logs = qobject_cast<QPlainTextEdit *>(m_rig.bottomPanel->tabs()->widget(BottomPanel::LogsTab));
    QVERIFY(logs);
    // Emptied so that lines from the start or the sign-in cannot satisfy the search below.
    logs->clear();
    // Would accept a message box if one came, so that a wrong box shows up as a count of 1 and
    // does not leave the test waiting in its event loop.
    ModalAnswer box([](QMessageBox *b) { b->accept(); });
    m_rig.window->logout();
    QTRY_VERIFY_WITH_TIMEOUT(!app()->sessionManager()->isLoggedIn(), kWaitMs);
    // The whole line expected: the sentence of this row, then the store's two texts for its
    // reason, with a space between each. The store's texts are asked for under the same language,
    // so they match the window's.
    const QString line = told + QLatin1Char(' ') + SecureStore::noKeyringText() + QLatin1Char(' ')
        + SecureStore::fallbackFileText();
    QTRY_VERIFY_WITH_TIMEOUT(logs->toPlainText().contains(line), kWaitMs);
    QVERIFY(!logs->toPlainText().contains(QStringLiteral("tok-1")));
    QCOMPARE(box.count(), 0);
    // The Logs tab's title counts what came in unseen.
    QVERIFY(m_rig.bottomPanel->unreadCount() > 0);
    // The panel is opened only now, for the picture, after the unread count has been read.
    settings()->setBottomPanelVisible(true);
    m_rig.bottomPanel->tabs()->setCurrentIndex(BottomPanel::LogsTab);
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("sign-out-kept-") + language));
    settings()->setBottomPanelVisible(false);
}

// Follows the status line as it grows: first the workspace and the account, then the open file
// between them, then the branch before the file. The waits are there because opening a folder or a
// file need not show in the line at once.
void TestWindowStatus::statusLineParts()
{
    m_rig.build();
    QVERIFY(m_rig.show());
    QCOMPARE(m_rig.statusLabel->text(), QStringLiteral("No workspace") + kDot + QStringLiteral("Not signed in"));
    // With no remote folder open the button says so twice: in its text, and in the sshState
    // property, which holds a fixed word and not a text for the user.
    auto *remote = m_rig.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    QCOMPARE(remote->text(), QStringLiteral("Local"));
    QCOMPARE(remote->property("sshState").toString(), QStringLiteral("local"));

    // A workspace folder named proj with src/main.cpp open, then signed in.
    QTemporaryDir parent(TestEnv::root() + QStringLiteral("/statusXXXXXX"));
    const QString root = parent.path() + QStringLiteral("/proj");
    writeFile(root + QStringLiteral("/src/main.cpp"), "int main() {}\n");
    QVERIFY(app()->workspaceService()->open(root).ok);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.statusLabel->text(), QStringLiteral("Workspace: proj") + kDot + QStringLiteral("Not signed in"), 10000);
    m_rig.editor->openFile(root + QStringLiteral("/src/main.cpp"));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.statusLabel->text(),
                 QStringLiteral("Workspace: proj") + kDot + QStringLiteral("main.cpp") + kDot
                     + QStringLiteral("Not signed in"), 10000);
    signIn();
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.statusLabel->text(),
                 QStringLiteral("Workspace: proj") + kDot + QStringLiteral("main.cpp") + kDot
                     + QStringLiteral("Signed in as Uma"), 10000);
    QVERIFY(TestShots::save(m_rig.window->statusBar(), QStringLiteral("window"), QStringLiteral("status-workspace")));
    // The source-control view, once made, puts its branch label before the file.
    emit m_rig.activityBar->activityChosen(AppSettings::Activity::SourceControl);
    // Four parts are workspace, branch, file and account, so the file moves from index 1 to index
    // 2. The branch's own text is not compared, only its place.
    QTRY_VERIFY_WITH_TIMEOUT(m_rig.statusLabel->text().split(kDot).size() == 4, kWaitMs);
    QCOMPARE(m_rig.statusLabel->text().split(kDot).at(2), QStringLiteral("main.cpp"));
    // Closed here because `parent`, the folder's home, is deleted when this function returns.
    app()->workspaceService()->close();
}

void TestWindowStatus::controlsInNamesShowInTheStatusLine_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("shown");
    // The expected text spells out the UTF-8 bytes of the control character: U+202E is e2 80 ae,
    // so the folder shows as pro\xe2\x80\xaejorp. The doubled backslashes in the literal stand for
    // single ones on screen.
    QTest::newRow("right-to-left overrides")
        << QStringLiteral("pro\u202Ejorp") << QStringLiteral("report\u202Etxt.sh")
        << QStringLiteral("Workspace: pro\\xe2\\x80\\xaejorp") + kDot + QStringLiteral("report\\xe2\\x80\\xaetxt.sh");
    // The same rule for a character with no width and for a plain control: U+200B becomes
    // \xe2\x80\x8b, and a tab, a single byte, becomes \x09.
    QTest::newRow("a zero-width space and a tab")
        << QStringLiteral("a\u200Bb") << QStringLiteral("c\td.txt")
        << QStringLiteral("Workspace: a\\xe2\\x80\\x8bb") + kDot + QStringLiteral("c\\x09d.txt");
}

// A name in the status line cannot pass for another.
void TestWindowStatus::controlsInNamesShowInTheStatusLine()
{
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(QString, shown);
    m_rig.build();
    QVERIFY(m_rig.show());
    QTemporaryDir parent(TestEnv::root() + QStringLiteral("/statusXXXXXX"));
    // The folder and the file really carry these characters on disk; only what the status line
    // shows of them is spelled out.
    const QString root = parent.path() + QLatin1Char('/') + folder;
    writeFile(root + QLatin1Char('/') + file, "text\n");
    QVERIFY(app()->workspaceService()->open(root).ok);
    m_rig.editor->openFile(root + QLatin1Char('/') + file);
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.statusLabel->text(), shown + kDot + QStringLiteral("Not signed in"), 10000);
    app()->workspaceService()->close();
}

// The rows stand at the edges of the rule: zero and negative counts give no badge, 1 to 99 are
// shown as they are, and from 100 on the badge stays at "99+" while the tooltip keeps the exact
// number. With the panel shown there is no badge whatever the count.
void TestWindowStatus::outputBadge_data()
{
    QTest::addColumn<bool>("panelShown");
    QTest::addColumn<int>("unread");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tip");
    const QString plain = QStringLiteral("Toggle Output Panel");
    QTest::newRow("hidden, none unread") << false << 0 << kGlyph << plain;
    QTest::newRow("hidden, negative count") << false << -4 << kGlyph << plain;
    QTest::newRow("hidden, five") << false << 5 << kGlyph + QStringLiteral(" 5")
                                  << QStringLiteral("Toggle Output Panel (5 unread)");
    QTest::newRow("hidden, one") << false << 1 << kGlyph + QStringLiteral(" 1")
                                 << QStringLiteral("Toggle Output Panel (1 unread)");
    QTest::newRow("hidden, 99") << false << 99 << kGlyph + QStringLiteral(" 99")
                                << QStringLiteral("Toggle Output Panel (99 unread)");
    QTest::newRow("hidden, 100") << false << 100 << kGlyph + QStringLiteral(" 99+")
                                 << QStringLiteral("Toggle Output Panel (100 unread)");
    QTest::newRow("hidden, 250") << false << 250 << kGlyph + QStringLiteral(" 99+")
                                 << QStringLiteral("Toggle Output Panel (250 unread)");
    QTest::newRow("shown, 250") << true << 250 << kGlyph << plain;
}

void TestWindowStatus::outputBadge()
{
    QFETCH(bool, panelShown);
    QFETCH(int, unread);
    QFETCH(QString, text);
    QFETCH(QString, tip);
    settings()->setBottomPanelVisible(panelShown);
    m_rig.build();
    QVERIFY(m_rig.show());
    // The signal is sent by hand with the row's number, so the test needs no real output lines and
    // can try a count such as -4.
    emit m_rig.bottomPanel->unreadChanged(unread);
    QCOMPARE(m_rig.bottomToggle()->text(), text);
    QCOMPARE(m_rig.bottomToggle()->toolTip(), tip);
    // Only rows with a badge are worth toggling. For 250 the text goes from "99+" to the bare
    // glyph and back to "99+", though no new count is sent in between.
    if (!panelShown && unread > 0) {
        // Showing the panel drops the badge; hiding it brings the last count back.
        settings()->setBottomPanelVisible(true);
        QCOMPARE(m_rig.bottomToggle()->text(), kGlyph);
        settings()->setBottomPanelVisible(false);
        QCOMPARE(m_rig.bottomToggle()->text(), text);
    }
}

// An action is offered when the type is not "none" and the payload is not blank. The second row
// has a good payload with no type, the third a type with only a space and a tab as payload.
void TestWindowStatus::bannerFollowsSignIn_data()
{
    QTest::addColumn<QString>("actionType");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("offersAction");
    QTest::newRow("app route") << QStringLiteral("app") << QStringLiteral("vorlex://settings/models") << true;
    QTest::newRow("action none") << QStringLiteral("none") << QStringLiteral("vorlex://chat") << false;
    QTest::newRow("blank payload") << QStringLiteral("url") << QStringLiteral(" \t") << false;
}

void TestWindowStatus::bannerFollowsSignIn()
{
    QFETCH(QString, actionType);
    QFETCH(QString, payload);
    QFETCH(bool, offersAction);
    // Static, so the three rows use the ids 41, 42 and 43. A banner left from an earlier row then
    // cannot pass for this row's, as its id and title differ.
    static qint64 nextId = 40;
    const qint64 id = ++nextId;
    // Put in place before the sign-in, so that the first inbox request made for the account
    // already finds the announcement.
    m_backend.setResponse("GET", kInbox, StubHttpResponse::json(200, inboxJson({bannerItem(id, actionType, payload)})));
    m_rig.build();
    QVERIFY(m_rig.show());
    // Signed out there is nothing to show, so the banner is not even built.
    QCoreApplication::processEvents();
    QVERIFY(!m_rig.window->findChild<ProductBanner *>(QStringLiteral("productBanner")));
    signIn();
    app()->productNotifications()->refresh(true);
    QPointer<ProductBanner> banner;
    // The lookup is repeated at each poll because the banner is built only when there is something
    // to show. Until then the pointer is null, and the && keeps isVisible() from being called on
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(
        (banner = m_rig.window->findChild<ProductBanner *>(QStringLiteral("productBanner"))) && banner->isVisible(),
        kWaitMs);
    QCOMPARE(banner->itemId(), id);
    QCOMPARE(banner->findChild<QLabel *>(QStringLiteral("productBannerTitle"))->text(),
             QStringLiteral("Announcement %1").arg(id));
    QCOMPARE(banner->findChild<QPushButton *>(QStringLiteral("productBannerAction"))->isVisible(), offersAction);
    if (offersAction) {
        QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("banner")));
        // Its action reaches the settings page it names.
        banner->findChild<QPushButton *>(QStringLiteral("productBannerAction"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.editor->currentPageId(), QStringLiteral("settings"), kWaitMs);
    }
    signOut();
    QTRY_VERIFY_WITH_TIMEOUT(banner->isHidden(), 10000);
    // Gives the shared backend its empty inbox again, so that later tests that sign in see no
    // banner.
    m_backend.setResponse("GET", kInbox, StubHttpResponse::json(200, inboxJson({})));
}

// Goes through three windows: one where the prompt is skipped, one that must not offer it again,
// and one where signing in ends it. Both ways have to end in the same stored setting.
void TestWindowStatus::signInPromptOnceUntilSkipped()
{
    settings()->setAuthPromptSkipped(false);
    m_rig.build();
    QVERIFY(m_rig.show());
    // Offered on the turn after start-up, over the whole centre.
    QPointer<SignInPromptOverlay> prompt;
    QTRY_VERIFY_WITH_TIMEOUT(
        (prompt = m_rig.window->findChild<SignInPromptOverlay *>(QStringLiteral("signInPromptOverlay")))
            && prompt->isVisible(),
        kWaitMs);
    // The overlay's geometry is in its parent's coordinates, so equality with the central widget's
    // rect means that it starts at the corner and covers the full size.
    QCOMPARE(prompt->geometry(), m_rig.window->centralWidget()->rect());
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("sign-in-overlay")));
    // Sent by hand in place of a click. The overlay's hiding and the stored setting are checked
    // with no wait, so the window has to do both while it handles the signal.
    emit prompt->skipped();
    QVERIFY(prompt->isHidden());
    QVERIFY(settings()->authPromptSkipped());
    // A later window does not offer it again.
    m_rig = WindowRig();
    m_rig.build();
    QVERIFY(m_rig.show());
    QCoreApplication::processEvents();
    // Never offered, it is never built.
    QVERIFY(!m_rig.window->findChild<SignInPromptOverlay *>(QStringLiteral("signInPromptOverlay")));

    // Signing in once also ends it for good.
    settings()->setAuthPromptSkipped(false);
    m_rig = WindowRig();
    m_rig.build();
    QVERIFY(m_rig.show());
    QTRY_VERIFY_WITH_TIMEOUT(
        (prompt = m_rig.window->findChild<SignInPromptOverlay *>(QStringLiteral("signInPromptOverlay")))
            && prompt->isVisible(),
        kWaitMs);
    signIn();
    QTRY_VERIFY_WITH_TIMEOUT(prompt->isHidden(), 10000);
    QVERIFY(settings()->authPromptSkipped());
}

// The same error has two ways to the user: a message box when the account dialog is not open, and
// a line inside the dialog when it is. Both ways are driven by the session manager's signal.
void TestWindowStatus::authErrorsInlineOrInABox()
{
    m_rig.build();
    QVERIFY(m_rig.show());
    {
        // Kept in a block of its own so that this answerer is gone before the second one starts
        // counting.
        ModalAnswer box([](QMessageBox *b) { b->accept(); });
        emit app()->sessionManager()->authError(QStringLiteral("Sign-in failed: closed"));
        // Counted straight after the emit: the box is modal, so it has been shown and answered by
        // the time the emit returns.
        QCOMPARE(box.count(), 1);
        QCOMPARE(box.texts().first(), QStringLiteral("Sign-in failed: closed"));
    }
    emit m_rig.topBar->loginRequested();
    auto *dialog = m_rig.window->findChild<AuthDialog *>();
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 10000);
    ModalAnswer none([](QMessageBox *b) { b->accept(); });
    emit app()->sessionManager()->authError(QStringLiteral("Sign-in failed: open"));
    QCoreApplication::processEvents();
    QCOMPARE(none.count(), 0);
    // Looks through the dialog's labels for a visible one with exactly this text, so the check
    // does not depend on the label's name or on where it stands.
    bool inline_ = false;
    for (QLabel *label : dialog->findChildren<QLabel *>())
        inline_ = inline_ || (label->isVisible() && label->text() == QLatin1String("Sign-in failed: open"));
    QVERIFY(inline_);
    dialog->reject();
}

void TestWindowStatus::accountDialogStartsBrowserSignIn()
{
    m_rig.build();
    QVERIFY(m_rig.show());
    emit m_rig.activityBar->registerRequested();
    auto *dialog = m_rig.window->findChild<AuthDialog *>();
    QVERIFY(dialog);
    QCOMPARE(dialog->mode(), AuthDialog::Register);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 10000);
    // The browser sign-in starts: its address goes to the desktop's browser.
    QTRY_VERIFY_WITH_TIMEOUT(!m_catcher.urls.isEmpty(), kWaitMs);
    QCOMPARE(m_catcher.urls.last().host(), QUrl(m_backend.baseUrl()).host());
    dialog->reject();
    // The same dialog is kept and switched to sign-in.
    emit m_rig.topBar->loginRequested();
    // Opening it by another route must not leave two dialogs: there is still one, and the mode is
    // read from the pointer obtained before.
    QCOMPARE(m_rig.window->findChildren<AuthDialog *>().size(), 1);
    QCOMPARE(dialog->mode(), AuthDialog::SignIn);
    dialog->reject();
}

// Makes a real Debian package with dpkg-deb and returns its bytes. An empty array means that the
// tool is missing, took too long or failed; publishRelease() checks for that.
QByteArray TestWindowStatus::deb(const QString &version)
{
    const QString root = m_work.filePath(QStringLiteral("pkg-") + version);
    // 1200 * 1024 is 1228800 bytes, or 307200 whole 32-bit words, so the fill below leaves no byte
    // unset. The padding and the -Znone option keep the package above a megabyte, and the fixed
    // seed gives the same padding in each run.
    QByteArray pad(1200 * 1024, Qt::Uninitialized);
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32 *>(pad.data()), pad.size() / 4);
    const QByteArray control = "Package: vorlex\nVersion: " + version.toUtf8()
        + "\nArchitecture: amd64\nMaintainer: Test <t@example.com>\nDescription: stand-in package\n";
    writeFile(root + QStringLiteral("/DEBIAN/control"), control);
    writeFile(root + QStringLiteral("/opt/vorlex/pad.bin"), pad);
    QProcess build;
    // The option for root ownership records root as the owner of the packaged files, so the test
    // itself need not run as root.
    build.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("-Znone"),
                                             QStringLiteral("--build"), root, root + QStringLiteral(".deb")});
    if (!build.waitForFinished(kWaitMs) || build.exitCode() != 0)
        return {};
    QFile f(root + QStringLiteral(".deb"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestWindowStatus::publishRelease()
{
    const QByteArray package = deb(QStringLiteral("99.1.0"));
    QVERIFY(!package.isEmpty());
    ForgeRelease release;
    release.tag = QStringLiteral("v99.1.0");
    release.id = 1;
    // The release notes carry the checksum of the very bytes served as the asset. It is made from
    // `package` after the build, so it matches whatever dpkg-deb produced.
    release.body = QStringLiteral("Notes.\n") + StandInForge::sha256Line(package) + QStringLiteral("\n");
    ForgeAsset asset;
    asset.name = QStringLiteral("vorlex_99.1.0_amd64.deb");
    asset.bytes = package;
    release.assets = {asset};
    m_forge.publish({release});
}

// Found but not downloaded: "Check for Updates" downloads instead of checking again.
void TestWindowStatus::checkFindsThenDownloads()
{
    UpdateService *update = app()->updateService();
    publishRelease();
    // In this mode the service is expected to stop at Available. That pause between finding and
    // downloading is what this test is about.
    settings()->setPreference(QStringLiteral("update_mode"), QStringLiteral("manual"));
    m_rig.build();
    QVERIFY(m_rig.show());
    auto *button = m_rig.window->findChild<QToolButton *>(QStringLiteral("updateStatusButton"));
    emit m_rig.topBar->checkForUpdatesRequested();
    QTRY_COMPARE_WITH_TIMEOUT(update->state(), UpdateService::Available, 30000);
    // An update that is only found does not show the button yet; it appears below, once the
    // download is ready.
    QVERIFY(button->isHidden());
    // The server keeps its requests in one growing list. Remembering its length here lets the loop
    // below look only at those made after the second menu choice.
    const int feedRequests = int(m_forge.server().requests().size());
    emit m_rig.topBar->checkForUpdatesRequested();
    // Read straight after the signal, so the download has to have started by then. Ready is
    // accepted as well, in case the transfer is already over.
    QVERIFY(update->state() == UpdateService::Downloading || update->state() == UpdateService::Ready);
    QTRY_COMPARE_WITH_TIMEOUT(update->state(), UpdateService::Ready, 30000);
    // The asset was fetched, the feed not asked again.
    int feedAgain = 0;
    const QList<StubHttpRequest> requests = m_forge.server().requests();
    for (qsizetype i = feedRequests; i < requests.size(); ++i)
        feedAgain += requests.at(i).path == QLatin1String(StandInForge::kReleasesPath) ? 1 : 0;
    QCOMPARE(feedAgain, 0);
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), 10000);
    // The manual mode must not outlast this test: the next one calls checkForUpdates() once and
    // waits for Ready without asking for the download.
    settings()->setPreference(QStringLiteral("update_mode"), QVariant());
}

void TestWindowStatus::restartToUpdateAsksAboutUnsavedEditors_data()
{
    QTest::addColumn<bool>("fromButton");
    QTest::newRow("update button, Cancel starts nothing") << true;
    QTest::newRow("top bar entry, Cancel starts nothing") << false;
}

void TestWindowStatus::restartToUpdateAsksAboutUnsavedEditors()
{
    QFETCH(bool, fromButton);
    UpdateService *update = app()->updateService();
    // The service belongs to the application and keeps its state between tests, so a download
    // finished earlier is used again. Run alone, this test publishes and fetches one itself.
    if (update->state() != UpdateService::Ready) {
        publishRelease();
        update->checkForUpdates(true);
        QTRY_COMPARE_WITH_TIMEOUT(update->state(), UpdateService::Ready, 30000);
    }
    // Were the installer started, it would wait for this process, not the test.
    QProcess stand;
    stand.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(stand.waitForStarted());
    // The target is the sleeping process and a path with no program behind it, so even a wrongly
    // started installer would neither wait for the test nor start anything.
    update->setApplyTargetForTesting(stand.processId(), m_work.filePath(QStringLiteral("no-such-app")));

    m_workspace = std::make_unique<RigWorkspace>();
    // Written before the folder is opened, so the workspace has the file from the start.
    writeFile(m_workspace->path(QStringLiteral("notes.txt")), "kept\n");
    QVERIFY(m_workspace->open());
    m_rig.build();
    QVERIFY(m_rig.show());
    auto *button = m_rig.window->findChild<QToolButton *>(QStringLiteral("updateStatusButton"));
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), 10000);
    QCOMPARE(button->text(), QStringLiteral("Restart to Update"));
    QCOMPARE(button->toolTip(), QStringLiteral("Vorlex 99.1.0 is ready. Click to quit and install."));
    QVERIFY(TestShots::save(m_rig.window->statusBar(), QStringLiteral("window"), QStringLiteral("status-update-ready")));

    m_rig.editor->openFile(m_workspace->path(QStringLiteral("notes.txt")));
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.editor->currentFilePath(), m_workspace->path(QStringLiteral("notes.txt")), 10000);
    auto *fileEditor = m_rig.editor->findChild<FileEditorWidget *>();
    QVERIFY(fileEditor && fileEditor->view());
    // Editable once its text has loaded.
    QTRY_VERIFY_WITH_TIMEOUT(!fileEditor->isReadOnly(), kWaitMs);
    // The view needs the focus for the typed keys. Typing, unlike setting the text from code, is
    // what a user does to make the file unsaved.
    fileEditor->view()->setFocus();
    QTest::keyClicks(fileEditor->view(), QStringLiteral("unsaved "));
    QTRY_VERIFY_WITH_TIMEOUT(fileEditor->isDirty(), 10000);
    const QString log = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
                            .filePath(QStringLiteral("updates/apply-update.log"));
    // A log from an earlier run is removed, so that finding one after the click can only mean that
    // the installer started now.
    QFile::remove(log);

    // Presses Cancel and counts the boxes. The count of 1 below shows that the question was asked
    // once, by the button as well as by the top bar's entry.
    ModalAnswer keep([](QMessageBox *b) { b->button(QMessageBox::Cancel)->click(); });
    if (fromButton)
        button->click();
    else
        emit m_rig.topBar->restartToUpdateRequested();
    QCOMPARE(keep.count(), 1);
    // Nothing started: no installer log, the update still waits.
    QVERIFY(!QFileInfo::exists(log));
    QCOMPARE(update->state(), UpdateService::Ready);
    QVERIFY(m_rig.window->isVisible());
    // Ended and waited for, so that the sleeper does not outlive the test and its QProcess is not
    // destroyed while still running.
    stand.kill();
    stand.waitForFinished();
}

void TestWindowStatus::rightToLeftStatusBar()
{
    // The direction is set by hand together with the language, and before the window is built. The
    // language is put back at the end of this test, the direction in cleanup().
    QApplication::setLayoutDirection(Qt::RightToLeft);
    settings()->setLanguage(QStringLiteral("fa_IR"));
    m_rig.build();
    QVERIFY(m_rig.show());
    emit m_rig.bottomPanel->unreadChanged(7);
    // Waits until the overlay is gone, so that the picture below shows the window itself.
    QTRY_VERIFY_WITH_TIMEOUT(m_rig.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"))->isHidden(), 10000);
    auto *remote = m_rig.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    // The remote button stands at the right end, the toggles at the left.
    QVERIFY(remote->x() > m_rig.primaryToggle()->x());
    QVERIFY(m_rig.statusLabel->text() != QStringLiteral("No workspace") + kDot + QStringLiteral("Not signed in"));
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("status-rtl-fa")));
    settings()->setLanguage(QStringLiteral("en"));
}


void TestWindowStatus::frameAndStatusControlsHaveNames_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("English") << "en"
                             << QStringList{"Minimize", "Maximize", "Close", "Toggle Primary Side Bar",
                                            "Toggle Auxiliary Panel", "Toggle Output Panel"};
    // An empty list means "no fixed words": the names only have to be in Arabic script, so a
    // reworded translation does not break this row.
    QTest::newRow("Persian") << "fa_IR" << QStringList();
}

// The window's own buttons and the status bar's toggles as a screen reader
// reads them, from their accessible interfaces: words, not glyphs, in the
// window's language; the unread count is in the toggle's description.
void TestWindowStatus::frameAndStatusControlsHaveNames()
{
    QFETCH(QString, language);
    QFETCH(QStringList, expected);
    settings()->setLanguage(language);
    auto english = qScopeGuard([] { settings()->setLanguage(QStringLiteral("en")); });
    m_rig.build();
    QVERIFY(m_rig.show());
    emit m_rig.bottomPanel->unreadChanged(12);
    // Reads the name unless another text is asked for. A widget without an accessible interface
    // gives an empty string, which then fails the checks for words.
    const auto spoken = [](QWidget *w, QAccessible::Text text = QAccessible::Name) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
        return face ? face->text(text) : QString();
    };
    const auto arabic = [](const QString &text) {
        return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.script() == QChar::Script_Arabic; });
    };
    QList<QWidget *> controls;
    // The order of collection is the order of the expected list: the two plain window buttons, the
    // close button, then the three status toggles. findChildren follows the order in which the
    // widgets were added to their parent.
    for (const char *name : {"windowButton", "windowCloseButton"}) {
        for (QWidget *w : m_rig.topBar->findChildren<QPushButton *>(QLatin1String(name)))
            controls << w;
    }
    for (QToolButton *w : m_rig.window->statusBar()->findChildren<QToolButton *>(QStringLiteral("statusToggleButton")))
        controls << w;
    // Two window buttons, one close button and three toggles. The check also protects the index 5
    // used below for the output toggle.
    QCOMPARE(controls.size(), 6);
    QStringList names;
    for (QWidget *w : controls)
        names << spoken(w);
    if (!expected.isEmpty()) {
        QCOMPARE(names, expected);
    } else {
        for (const QString &name : std::as_const(names))
            QVERIFY2(arabic(name), qPrintable(name));
    }
    // The output toggle's description says how many lines wait unread.
    QTRY_VERIFY_WITH_TIMEOUT(spoken(controls.at(5), QAccessible::Description).contains(QLatin1String("12"))
                                 || spoken(controls.at(5), QAccessible::Description).contains(QStringLiteral("\u06f1\u06f2")),
                             10000);
    // Every other button of the frame and the status bar speaks words too.
    for (QWidget *root : {static_cast<QWidget *>(m_rig.topBar), static_cast<QWidget *>(m_rig.window->statusBar())}) {
        for (QAbstractButton *w : root->findChildren<QAbstractButton *>()) {
            // Buttons that are hidden for now, such as the update button when no update is ready,
            // are left out: a screen reader does not reach them.
            if (!w->isVisibleTo(m_rig.window.get()))
                continue;
            const QString name = spoken(w);
            QVERIFY2(std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.isLetter(); }),
                     qPrintable(w->objectName() + QStringLiteral(": ") + name));
        }
    }
}

void TestWindowStatus::everyControlOfTheWindowHasAName_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << "en";
    QTest::newRow("Persian") << "fa_IR";
}

// Every control a screen reader reaches in the window as it opens (activity
// bar, side panel, chat page, frame, status bar), read from its accessible
// interface: buttons, fields, boxes, sliders, a tab bar's tabs and any other
// widget that takes the focus.
void TestWindowStatus::everyControlOfTheWindowHasAName()
{
    QFETCH(QString, language);
    settings()->setLanguage(language);
    auto english = qScopeGuard([] { settings()->setLanguage(QStringLiteral("en")); });
    // Both are shared by the two sweeps, so a nameless control in the empty window and one in the
    // window with a chat are reported together at the end.
    QStringList nameless;
    int seen = 0;
    const auto sweep = [&](const QString &state) { nameless << namelessControls(m_rig.window.get(), state, seen); };
    m_rig.build();
    QVERIFY(m_rig.show());
    QCoreApplication::processEvents();
    sweep(QStringLiteral("start"));
    // Takes the first window down before the folder is opened, so the second sweep reads a window
    // that started with the workspace.
    m_rig = WindowRig();

    // A folder open, a chat open in the editor and the auxiliary panel shown.
    m_workspace = std::make_unique<RigWorkspace>();
    QVERIFY(m_workspace->open());
    m_rig.build();
    QVERIFY(m_rig.show());
    const QString chat = m_rig.editor->openAgent(app()->agentSessions()->create(QStringLiteral("Talk")));
    QTRY_VERIFY_WITH_TIMEOUT(m_rig.editor->agentPage(chat) && m_rig.editor->agentPage(chat)->isVisible(), 10000);
    for (QToolButton *toggle : std::as_const(m_rig.toggles)) {
        // Clicks only the toggles that are off, since a click on one that is on would hide its
        // panel and its controls with it.
        if (!toggle->isChecked())
            toggle->click();
    }
    QCoreApplication::processEvents();
    sweep(QStringLiteral("chat"));
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("named-controls-") + language));
    // Comes before the check for names: with too few controls read, an empty list of nameless ones
    // would prove little.
    QVERIFY2(seen > 40, qPrintable(QString::number(seen)));
    QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(QStringLiteral(", "))));
}

// Besides a window that starts in Persian, a switch is tried in each direction, since a text made
// once at the start would pass the first row and fail the others.
void TestWindowStatus::problemsPanelSpeaksTheWindowsLanguage_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::newRow("Persian window") << "fa_IR" << "fa_IR";
    QTest::newRow("English window switched to Persian") << "en" << "fa_IR";
    QTest::newRow("Persian window switched to English") << "fa_IR" << "en";
}

// The Problems panel's status line (the language servers' words) and its
// empty line, with a folder open: in the window's language, and again in the
// new one after a live switch.
void TestWindowStatus::problemsPanelSpeaksTheWindowsLanguage()
{
    QFETCH(QString, start);
    QFETCH(QString, end);
    settings()->setLanguage(start);
    auto english = qScopeGuard([] { settings()->setLanguage(QStringLiteral("en")); });
    m_workspace = std::make_unique<RigWorkspace>();
    QVERIFY(m_workspace->open());
    m_rig.build();
    QVERIFY(m_rig.show());
    if (!m_rig.bottomToggle()->isChecked())
        m_rig.bottomToggle()->click();
    QPointer<ProblemsPanel> panel;
    QTRY_VERIFY_WITH_TIMEOUT((panel = m_rig.window->findChild<ProblemsPanel *>()) && panel->isVisible(), 10000);
    // Both lines share one object name and are told apart by their order, the status first and the
    // empty line second. The size check keeps the two lookups below in range and stops the test if
    // a third such label is added.
    const QList<QLabel *> labels = panel->findChildren<QLabel *>(QStringLiteral("mutedLabel"));
    QCOMPARE(labels.size(), 2);
    QLabel *status = labels.at(0);
    QLabel *empty = labels.at(1);
    const auto persian = [](const QString &text) {
        return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0x0600 && c.unicode() <= 0x06FF; });
    };
    // The sentence shown when no folder is open, in the current translation or in English. A
    // folder is open here, so seeing it would mean that the panel has not caught up.
    const auto saysOpenAWorkspace = [](const QString &text) {
        return text == QCoreApplication::translate("LspManager", "Open a workspace to enable language diagnostics.")
               || text.contains(QLatin1String("Open a workspace"));
    };
    LspManager *lsp = app()->lspManager();
    // All conditions have to hold at the same moment: the status equals what the language server
    // manager says now, both lines have text, and each has Persian letters exactly when the
    // language is Persian. Comparing with the manager alone would miss a manager that is itself
    // still in the old language.
    const auto holds = [&](const QString &language) {
        const bool fa = language == QLatin1String("fa_IR");
        return status->text() == lsp->statusText() && !status->text().isEmpty() && persian(status->text()) == fa
               && !saysOpenAWorkspace(status->text()) && !empty->text().isEmpty() && persian(empty->text()) == fa;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(holds(start), qPrintable(status->text() + QStringLiteral(" | ") + empty->text()), 10000);
    if (end != start) {
        // The window is not rebuilt: the standing panel has to replace both texts by itself.
        settings()->setLanguage(end);
        QTRY_VERIFY2_WITH_TIMEOUT(holds(end), qPrintable(status->text() + QStringLiteral(" | ") + empty->text()), 10000);
    }
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"),
                            QStringLiteral("problems-status-%1-to-%2").arg(start, end)));
}

// Six pages in two languages make twelve rows, named for example "search, fa_IR".
void TestWindowStatus::everyControlOfALaterPageHasAName_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("language");
    for (const char *page : {"search", "source control", "agents", "terminal", "settings", "browser"}) {
        for (const char *language : {"en", "fa_IR"})
            QTest::addRow("%s, %s", page, language) << QString::fromLatin1(page) << QString::fromLatin1(language);
    }
}

// The pages a user opens later, each read as a screen reader reads it: the
// side panel's search, source control (with a changed file), agents and
// terminals, a terminal's page, every section of the settings and the
// browser page.
void TestWindowStatus::everyControlOfALaterPageHasAName()
{
    QFETCH(QString, page);
    QFETCH(QString, language);
    settings()->setLanguage(language);
    auto english = qScopeGuard([] { settings()->setLanguage(QStringLiteral("en")); });
    m_workspace = std::make_unique<RigWorkspace>();
    QVERIFY(m_workspace->open());
    {
        // The block closes the file before the window is built, so the new text is on disk when
        // source control looks for changes.
        QFile file(m_workspace->path(QStringLiteral("notes.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("changed\n");
    }
    m_rig.build();
    QVERIFY(m_rig.show());
    QStringList nameless;
    int seen = 0;
    // Lets queued work run, gives short timers 50 ms, and then runs what these have queued, so
    // that a page just opened has laid out its widgets before it is read.
    const auto settle = [] {
        QCoreApplication::processEvents();
        QTest::qWait(50);
        QCoreApplication::processEvents();
    };
    if (page == QLatin1String("search") || page == QLatin1String("source control") || page == QLatin1String("agents")
        || page == QLatin1String("terminal")) {
        // The last branch stands for source control, so a new side panel page needs its own case
        // here as well as in the condition above.
        const AppSettings::Activity activity = page == QLatin1String("search") ? AppSettings::Activity::Search
                                               : page == QLatin1String("agents") ? AppSettings::Activity::Agents
                                               : page == QLatin1String("terminal")
                                                   ? AppSettings::Activity::Terminal
                                                   : AppSettings::Activity::SourceControl;
        emit m_rig.activityBar->activityChosen(activity);
        settle();
        if (page == QLatin1String("source control")) {
            // The changed file's row is there.
            const auto listed = [this] {
                const QList<QWidget *> widgets = m_rig.sidePanel->findChildren<QWidget *>();
                return std::any_of(widgets.cbegin(), widgets.cend(), [](QWidget *w) {
                    auto *label = qobject_cast<QLabel *>(w);
                    return label && label->isVisible() && label->text().contains(QLatin1String("notes.txt"));
                });
            };
            QTRY_VERIFY_WITH_TIMEOUT(listed(), 10000);
        }
        if (page == QLatin1String("terminal")) {
            emit m_rig.sidePanel->newTerminalRequested();
            QTRY_VERIFY_WITH_TIMEOUT(m_rig.editor->currentPageId().startsWith(QLatin1String("terminal")), 10000);
        }
        settle();
        nameless << namelessControls(m_rig.window.get(), page, seen);
    } else if (page == QLatin1String("settings")) {
        m_rig.editor->openSettings();
        QPointer<SettingsPage> settingsPage;
        QTRY_VERIFY_WITH_TIMEOUT((settingsPage = m_rig.window->findChild<SettingsPage *>()) && settingsPage->isVisible(),
                                 10000);
        // The sections are shown one after another in the same page, and only the visible one is
        // read each time. The section's id goes into the report, as in "settings/git", to say
        // where a nameless control stands.
        for (const char *id : {"general", "appearance", "agents", "tab", "models", "indexing", "git", "network", "mcp",
                               "skills", "plans", "account", "beta"}) {
            settingsPage->showSection(QString::fromLatin1(id));
            settle();
            nameless << namelessControls(m_rig.window.get(), QStringLiteral("settings/") + QLatin1String(id), seen);
        }
    } else {
        m_rig.editor->openBrowser(QString(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.editor->currentPageId(), QStringLiteral("browser:main"), 10000);
        settle();
        nameless << namelessControls(m_rig.window.get(), page, seen);
    }
    // Works on a copy of the name, because replace() changes the string it is called on. "source
    // control" in English gives named-source-control-en.
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"),
                            QStringLiteral("named-%1-%2").arg(QString(page).replace(QLatin1Char(' '), QLatin1Char('-')),
                                                              language)));
    QVERIFY2(seen > 20, qPrintable(QString::number(seen)));
    // Controls of the same class and object name on one page give the same line, so the message
    // names each such kind once.
    nameless.removeDuplicates();
    QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(QStringLiteral(", "))));
}

void TestWindowStatus::everyControlOfADialogHasAName_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("language");
    for (const char *dialog : {"sign in", "create account", "phone check", "git password", "git credentials",
                               "connect to a host", "open a remote folder", "remote folder picker", "forward a port",
                               "detected ports", "command palette"}) {
        for (const char *language : {"en", "fa_IR"})
            QTest::addRow("%s, %s", dialog, language) << QString::fromLatin1(dialog) << QString::fromLatin1(language);
    }
}

// Each dialog the window opens, shown without waiting on it, read as a
// screen reader reads it.
void TestWindowStatus::everyControlOfADialogHasAName()
{
    QFETCH(QString, dialog);
    QFETCH(QString, language);
    settings()->setLanguage(language);
    auto english = qScopeGuard([] { settings()->setLanguage(QStringLiteral("en")); });
    m_rig.build();
    QVERIFY(m_rig.show());
    QWidget *parent = m_rig.window.get();
    // Owns the dialog although it also has the window as parent. It is destroyed at the end of
    // this function, while the window still stands, and takes itself off the parent's list, so it
    // is not deleted twice.
    std::unique_ptr<QDialog> box;
    // The names have to match the rows of the data function. The last branch has no test of its
    // own: a new row without a branch here would read the command palette under the wrong name.
    if (dialog == QLatin1String("sign in"))
        box = std::make_unique<AuthDialog>(AuthDialog::SignIn, parent);
    else if (dialog == QLatin1String("create account"))
        box = std::make_unique<AuthDialog>(AuthDialog::Register, parent);
    else if (dialog == QLatin1String("phone check"))
        box = std::make_unique<PhoneVerifyDialog>(app()->apiClient(), app()->sessionManager(), parent);
    else if (dialog == QLatin1String("git password"))
        box = std::make_unique<GitAskpassDialog>(QStringLiteral("Password for 'https://u@example.com':"), parent);
    else if (dialog == QLatin1String("git credentials")) {
        GitAuthRequest request;
        request.kind = 0;
        request.remoteUrl = QStringLiteral("https://example.com/r.git");
        request.protocol = QStringLiteral("https");
        request.host = QStringLiteral("example.com");
        box = std::make_unique<GitCredentialDialog>(request, parent);
    } else if (dialog == QLatin1String("connect to a host"))
        box = std::make_unique<ConnectHostDialog>(QStringList{QStringLiteral("build")}, QString(), parent);
    else if (dialog == QLatin1String("open a remote folder"))
        box = std::make_unique<OpenRemoteFolderDialog>(QStringList{QStringLiteral("build")}, parent);
    else if (dialog == QLatin1String("remote folder picker"))
        box = std::make_unique<RemoteFolderPickerDialog>(QStringLiteral("build"), QStringLiteral("/"),
                                                         [](const QString &) { return SshRemoteDirList{}; }, parent);
    else if (dialog == QLatin1String("forward a port"))
        box = std::make_unique<PortForwardDialog>(parent);
    else if (dialog == QLatin1String("detected ports"))
        box = std::make_unique<DetectPortsDialog>(QList<quint16>{3000, 8080}, parent);
    else
        box = std::make_unique<CommandPalette>(parent);
    // show() returns at once, whereas exec() would stay in the dialog's own event loop and the
    // test could not read it.
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    QCoreApplication::processEvents();
    int seen = 0;
    // The dialog is its own window, so the sweep stays inside it and does not read the main window
    // behind.
    const QStringList nameless = namelessControls(box.get(), dialog, seen);
    QVERIFY(TestShots::save(box.get(), QStringLiteral("window"),
                            QStringLiteral("named-dialog-%1-%2").arg(QString(dialog).replace(QLatin1Char(' '), QLatin1Char('-')),
                                                                     language)));
    // A dialog may hold just a few controls, so at least one is asked for here, where the window
    // tests ask for more than 20 or 40.
    QVERIFY2(seen > 0, qPrintable(QString::number(seen)));
    QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(QStringLiteral(", "))));
}

// The classes with Q_OBJECT are defined in this .cpp and not in a header, so their generated moc
// code has to be included below, after the definitions.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestWindowStatus)
#include "tst_windowstatus.moc"
