// Palette commands, announcement actions and "vorlex:" app URLs, the last
// also over the real single-instance socket.
#include "windowrig.h"

#include "tests/support/testshots.h"

#include "core/app/instanceguard.h"
#include "core/terminal/terminalsession.h"
#include "ui/chrome/commandpalette.h"
#include "ui/explorer/fileexplorerwidget.h"
#include "ui/terminal/terminallistwidget.h"

#include <QDesktopServices>
#include <QLineEdit>

namespace {

// Upper bound for the page opened by another program start. The polling macro returns as soon as
// its condition holds, so a passing run doesn't spend the full time.
constexpr int kWaitMs = 15000;

AppSettings *settings()
{
    return app()->settings();
}

// Receives links in place of the desktop's own handlers. QDesktopServices calls the slot by its
// name "open" with the QUrl, so the class needs Q_OBJECT and the slot must keep that name and
// parameter.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

} // namespace

class TestWindowUrls final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // Qt Test pairs a slot with the one named like it plus "_data" and runs it once per row, so
    // the two names must change together.
    void appUrls_data();
    void appUrls();
    void productActions_data();
    void productActions();
    void urlFromAnotherStart();
    void minimisedWindowComesForward();
    void paletteCommands_data();
    void paletteCommands();
    void paletteBuiltOnceAndRetranslated();
    void focusTerminalPicksAnExistingOne();
    void commandsMissingTheirViewDoNothing();

private:
    // Registered by pointer in initTestCase, so it has to outlive the registrations that
    // cleanupTestCase takes back.
    UrlCatcher m_catcher;
    // Declared before the rig, so that on destruction the window goes first and the workspace
    // holder after it.
    std::unique_ptr<RigWorkspace> m_workspace;
    WindowRig m_rig;
};

void TestWindowUrls::initTestCase()
{
    app()->bootstrap();
    // "vorlex" is in the list too: an app URL handed on to the desktop instead of handled by the
    // window would then land in the catcher and fail appUrls. cleanupTestCase must name the same
    // schemes.
    for (const char *scheme : {"https", "http", "file", "ftp", "javascript", "vorlex"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_catcher, "open");
}

void TestWindowUrls::cleanupTestCase()
{
    for (const char *scheme : {"https", "http", "file", "ftp", "javascript", "vorlex"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void TestWindowUrls::init()
{
    resetWorkbenchSettings();
    // The settings are put in order before the window is built, so that it starts without recent
    // folders and with the sign-in prompt marked as skipped.
    settings()->clearRecentWorkspaces();
    settings()->setAuthPromptSkipped(true);
    m_catcher.urls.clear();
    m_workspace = std::make_unique<RigWorkspace>();
    QVERIFY(m_workspace->open());
    m_rig = WindowRig();
    m_rig.build();
    QVERIFY(m_rig.show());
}

void TestWindowUrls::cleanup()
{
    // Taken down in the reverse order of init: the window goes while the services it shows still
    // have their content, then the sessions, then the workspace, and last the holder that opened
    // it.
    m_rig = WindowRig();
    app()->terminalSessions()->closeAll();
    app()->workspaceService()->close();
    m_workspace.reset();
}

// An empty page with activity -1 means that the URL must change nothing. A row with an activity
// but no page has its activity checked and leaves the open pages unchecked.
void TestWindowUrls::appUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("activity");
    const int none = -1;
    QTest::newRow("scheme, slashes, settings page") << "vorlex://settings/models" << "settings" << none;
    QTest::newRow("scheme, settings page and a query") << "vorlex:settings/models?x=1" << "settings" << none;
    QTest::newRow("trailing slash dropped") << "vorlex://settings/" << "settings" << none;
    // Scheme and route are matched without regard to case, and "chat" leads to the same activity
    // as "agents" in the next row.
    QTest::newRow("upper-case scheme, CHAT/") << "VORLEX://CHAT/" << QString() << int(AppSettings::Activity::Agents);
    QTest::newRow("agents") << "vorlex:agents" << QString() << int(AppSettings::Activity::Agents);
    QTest::newRow("about") << "vorlex://about" << "about" << none;
    QTest::newRow("welcome") << "vorlex://welcome" << "welcome" << none;
    QTest::newRow("search") << "vorlex://search" << QString() << int(AppSettings::Activity::Search);
    QTest::newRow("scm") << "vorlex://scm" << QString() << int(AppSettings::Activity::SourceControl);
    QTest::newRow("explorer") << "vorlex://explorer" << QString() << int(AppSettings::Activity::Explorer);
    QTest::newRow("terminal") << "vorlex://terminal" << "terminal" << int(AppSettings::Activity::Terminal);
    QTest::newRow("scheme only") << "vorlex:" << QString() << none;
    QTest::newRow("slashes and a blank") << "vorlex:// " << QString() << none;
    QTest::newRow("lone slash matches nothing") << "vorlex:///" << QString() << none;
    QTest::newRow("unknown route") << "vorlex://rm -rf" << QString() << none;
    QTest::newRow("other scheme ignored") << "https://settings/models" << QString() << none;
    // The leading blank makes this a different text, not an app URL with padding: the scheme has
    // to stand at the very start.
    QTest::newRow("scheme later in the text ignored") << " vorlex://settings" << QString() << none;
    QTest::newRow("control characters") << QStringLiteral("vorlex://settings\n/models\x01") << QString() << none;
}

void TestWindowUrls::appUrls()
{
    QFETCH(QString, url);
    QFETCH(QString, page);
    QFETCH(int, activity);
    // A known starting activity is what lets the rows with -1 be checked: after the URL the
    // activity must still be Explorer.
    settings()->setActiveActivity(AppSettings::Activity::Explorer);
    m_rig.editor->closeAllTabs();
    // Taken after the tabs are closed, so a page that the editor keeps or puts back by itself
    // counts as unchanged.
    const QStringList before = m_rig.editor->openPageIds();
    m_rig.window->handleOpenUrl(url);
    // Terminal pages have more text after the colon, so the prefix is compared. This case must
    // come before the exact comparison, which the plain word "terminal" would fail.
    if (page == QLatin1String("terminal")) {
        QVERIFY(m_rig.editor->currentPageId().startsWith(QLatin1String("terminal:")));
    } else if (!page.isEmpty()) {
        QCOMPARE(m_rig.editor->currentPageId(), page);
    } else if (activity < 0) {
        QCOMPARE(m_rig.editor->openPageIds(), before);
    }
    QCOMPARE(int(settings()->activeActivity()),
             activity < 0 ? int(AppSettings::Activity::Explorer) : activity);
    QVERIFY(m_catcher.urls.isEmpty());
}

// "opened" is the address that must reach the desktop and "page" the editor page that must come
// up; empty means none. The refused addresses have both empty.
void TestWindowUrls::productActions_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("page");
    // Kind and target are both trimmed and the kind is compared without case: " URL " works as
    // "url", and the address arrives without its blanks.
    QTest::newRow("URL kind in upper case, https with blanks")
        << " URL " << "  https://vorlex.app/news  " << "https://vorlex.app/news" << QString();
    QTest::newRow("http is not opened") << "url" << "http://vorlex.app/news" << QString() << QString();
    QTest::newRow("https without a host") << "url" << "https:///news" << QString() << QString();
    QTest::newRow("file address") << "url" << "file:///etc/passwd" << QString() << QString();
    QTest::newRow("javascript address") << "url" << "javascript:alert(1)" << QString() << QString();
    QTest::newRow("app kind opens a settings page") << "APP" << "vorlex://settings/account" << QString() << "settings";
    QTest::newRow("app kind, bare route") << "app" << "about" << QString() << "about";
    QTest::newRow("none does nothing") << "none" << "vorlex://about" << QString() << QString();
    QTest::newRow("unknown kind") << "shell" << "https://vorlex.app" << QString() << QString();
}

void TestWindowUrls::productActions()
{
    QFETCH(QString, kind);
    QFETCH(QString, target);
    QFETCH(QString, opened);
    QFETCH(QString, page);
    m_rig.editor->closeAllTabs();
    // The store's action signal reaches the window.
    emit app()->productNotifications()->actionRequested(kind, target);
    // Comparing the whole list also proves that the address was opened once and not twice.
    if (opened.isEmpty())
        QVERIFY(m_catcher.urls.isEmpty());
    else
        QCOMPARE(m_catcher.urls, QList<QUrl>{QUrl(opened)});
    // With its tabs closed the editor may hold no page or show the welcome page, and either one
    // counts as nothing opened.
    if (page.isEmpty())
        QVERIFY(m_rig.editor->openPageIds().isEmpty() || m_rig.editor->currentPageId() == QLatin1String("welcome"));
    else
        QCOMPARE(m_rig.editor->currentPageId(), page);
}

void TestWindowUrls::urlFromAnotherStart()
{
    // The entry point's wiring: the guard's URLs go to the window.
    InstanceGuard guard(nullptr);
    // The guard must listen before the second program starts, or that program would find no
    // running instance to hand its URL to.
    QVERIFY(guard.listen());
    connect(&guard, &InstanceGuard::openUrlReceived, m_rig.window.get(), &MainWindow::handleOpenUrl);
    m_rig.editor->closeAllTabs();
    ProcessRun run = runProgram(vorlexBinary(), {QStringLiteral("vorlex://settings/models")}, {}, 30000);
    // The program's error output becomes the failure message, since nothing else tells why the
    // other process did not finish.
    QVERIFY2(run.finished, run.err.constData());
    // The URL comes in through the event loop, which this macro keeps running while it waits; a
    // plain comparison could look too early.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.editor->currentPageId(), QStringLiteral("settings"), kWaitMs);
}

void TestWindowUrls::minimisedWindowComesForward()
{
    m_rig.window->showMinimized();
    // The window system may apply the state later, so the test waits for it here. Without this the
    // last check could pass on a window that was never minimised.
    QTRY_VERIFY_WITH_TIMEOUT(m_rig.window->isMinimized(), 10000);
    // A URL without a route opens no page, which leaves bringing the window forward as the effect
    // under test.
    m_rig.window->handleOpenUrl(QStringLiteral("vorlex:"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig.window->isMinimized(), 10000);
}

// "signal" is the name of a CommandPalette signal, called through the meta-object. "page" is a
// prefix: "agent:" and "terminal:" are followed by more text in the real page id.
void TestWindowUrls::paletteCommands_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("activity");
    const int none = -1;
    QTest::newRow("open settings") << "openSettingsRequested" << "settings" << none;
    QTest::newRow("open welcome") << "openWelcomeRequested" << "welcome" << none;
    QTest::newRow("new agent") << "newAgentRequested" << "agent:" << int(AppSettings::Activity::Agents);
    QTest::newRow("open chat") << "openChatRequested" << "agent:" << int(AppSettings::Activity::Agents);
    QTest::newRow("new terminal") << "newTerminalRequested" << "terminal:" << int(AppSettings::Activity::Terminal);
    QTest::newRow("focus search") << "focusSearchRequested" << QString() << int(AppSettings::Activity::Search);
    QTest::newRow("focus changes") << "focusChangesRequested" << QString()
                                   << int(AppSettings::Activity::SourceControl);
    QTest::newRow("new file switches to the explorer") << "newFileRequested" << QString()
                                                       << int(AppSettings::Activity::Explorer);
}

void TestWindowUrls::paletteCommands()
{
    QFETCH(QString, signal);
    QFETCH(QString, page);
    QFETCH(int, activity);
    settings()->setActiveActivity(AppSettings::Activity::Explorer);
    // Hidden on purpose: commands that lead to an activity must also bring the side panel back,
    // which is checked below.
    settings()->setPrimarySideVisible(false);
    // The palette is looked up after this request because it is built on first use.
    emit m_rig.topBar->commandPaletteRequested();
    auto *palette = m_rig.window->findChild<CommandPalette *>();
    QVERIFY(palette);
    palette->hide();
    // invokeMethod returns false for a name that the class does not have, so a mistyped row fails
    // here and does not pass as a command without effect.
    QVERIFY(QMetaObject::invokeMethod(palette, signal.toLatin1().constData()));
    if (!page.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(m_rig.editor->currentPageId().startsWith(page), 10000);
    // The settings and welcome rows carry -1 and say nothing about the side panel or the activity.
    if (activity >= 0) {
        QCOMPARE(int(settings()->activeActivity()), activity);
        QVERIFY(settings()->primarySideVisible());
    }
    if (signal == QLatin1String("newFileRequested"))
        QVERIFY(m_rig.sidePanel->explorer());
}

void TestWindowUrls::paletteBuiltOnceAndRetranslated()
{
    emit m_rig.topBar->commandPaletteRequested();
    auto *palette = m_rig.window->findChild<CommandPalette *>();
    QVERIFY(palette);
    QTRY_VERIFY_WITH_TIMEOUT(palette->isVisible(), 10000);
    auto *filter = palette->findChild<QLineEdit *>();
    QVERIFY(filter);
    // Text left in the filter, to show below that the next opening starts with an empty one.
    QTest::keyClicks(filter, QStringLiteral("term"));
    palette->hide();
    // Changed while the palette exists but is hidden, so the existing widget has to take up the
    // new language when it is shown again.
    settings()->setLanguage(QStringLiteral("fa_IR"));
    emit m_rig.topBar->commandPaletteRequested();
    // One palette after two requests means it was reused. The filter pointer read next stays valid
    // for the same reason.
    QCOMPARE(m_rig.window->findChildren<CommandPalette *>().size(), 1);
    QVERIFY(filter->text().isEmpty());
    QVERIFY(TestShots::save(palette, QStringLiteral("window"), QStringLiteral("palette-fa")));
    palette->hide();
    settings()->setLanguage(QStringLiteral("en"));
}

void TestWindowUrls::focusTerminalPicksAnExistingOne()
{
    QString error;
    TerminalSession *first = app()->terminalSessions()->create(&error, 80, 24);
    TerminalSession *second = app()->terminalSessions()->create(&error, 80, 24);
    QVERIFY(first && second);
    m_rig.editor->closeAllTabs();
    // Counted after both sessions were made, neither of which has a tab. Focusing must open a page
    // for one of them and leave the count as it is.
    const int before = int(app()->terminalSessions()->sessions().size());
    m_rig.window->focusTerminal();
    QVERIFY(m_rig.editor->currentPageId().startsWith(QLatin1String("terminal:")));
    QCOMPARE(int(app()->terminalSessions()->sessions().size()), before);
    app()->terminalSessions()->closeAll();
    // With no session left, the same call has to make one: the count goes from 0 to 1.
    m_rig.window->focusTerminal();
    QCOMPARE(int(app()->terminalSessions()->sessions().size()), 1);
}

void TestWindowUrls::commandsMissingTheirViewDoNothing()
{
    QString error;
    // A running session gives the kill command something it could end, so that an unchanged count
    // means something.
    QVERIFY(app()->terminalSessions()->create(&error, 80, 24));
    emit m_rig.topBar->commandPaletteRequested();
    auto *palette = m_rig.window->findChild<CommandPalette *>();
    palette->hide();
    // The precondition of the test: the terminal list was not built yet, so the commands below
    // find no view to act on.
    QVERIFY(!m_rig.sidePanel->terminals());
    const int count = int(app()->terminalSessions()->sessions().size());
    emit palette->killActiveTerminalRequested();
    emit palette->collapseExplorerRequested();
    QCOMPARE(int(app()->terminalSessions()->sessions().size()), count);
    // The commands must not switch to the activity of the view they lack either.
    QCOMPARE(int(settings()->activeActivity()), int(AppSettings::Activity::Explorer));
}

// The moc output is included below because the classes with Q_OBJECT are defined in this source
// file and not in a header.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestWindowUrls)
#include "tst_windowurls.moc"
