/*
 * Drives a real Chromium through BrowserAutomation and checks what browser calls may write, read
 * and see: screenshots and large replies saved to files, file pages held to the conversation's
 * folder, downloads turned away, and tabs kept apart between conversations. The tests share one
 * automation instance, one browser profile, one page server and one outside folder, while init()
 * makes a fresh workspace for each data row. Calls go through call(), which acts as the editor, or
 * agentCall(), which names a conversation and is held to tighter rules. Tests of the file gate
 * first open a WorkspaceService and hand it to the automation.
 */
#include "core/browser/browserautomation.h"
#include "core/events/eventbus.h"
#include "core/chat/agentmodestore.h"
#include "core/workspace/workspaceservice.h"

#include "tests/browser/browsertestutil.h"
#include "tests/support/testenv.h"

#include <QImage>
#include <QScopeGuard>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <atomic>
#include <thread>

#include <unistd.h>

namespace {

// Acts as the editor, with no conversation attached. The tests also use it to look at state that
// an agent's call would be refused.
ToolResult call(const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args);
}

// Differs from call() just by the BrowserAgentCall, and that decides which tabs the call can reach
// and which folder its file pages must lie in.
ToolResult agentCall(const QString &conversation, const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args, BrowserAgentCall{conversation});
}

// Unwraps three layers: the tool's data holds the protocol reply under "result", that reply holds
// the evaluated object under its own "result", and the object holds the plain value. A missing
// layer yields an empty object and in the end an undefined value, so a failed call reads as an
// empty string in the callers and does not crash.
QJsonValue evaluate(const QString &expression)
{
    const ToolResult r = call(QStringLiteral("browser_cdp"),
                              {{"method", "Runtime.evaluate"},
                               {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}});
    return r.data.value("result").toObject().value("result").toObject().value("value");
}

// The bus carries other events too, so they are told apart by type; each match adds 1 to the
// count.
int screenshotEvents(const QSignalSpy &spy)
{
    int n = 0;
    for (const QList<QVariant> &args : spy)
        n += args.at(0).value<BusEvent>().type == QLatin1String("browser.screenshot");
    return n;
}

// Qt reports the owner's bits a second time under the Owner flags. Masking those out lets a test
// compare exactly: a file of mode 0600 gives ReadUser | WriteUser, and one extra group or other
// bit makes the comparison fail.
QFileDevice::Permissions modeOf(const QString &path)
{
    return QFileInfo(path).permissions()
        & (QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup
           | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
           | QFileDevice::ExeOther);
}

// Closes the tab of `viewId`, found by its place in the list.
bool closeTab(const QString &viewId)
{
    // The index comes from a listing made right before the close, since a tab opened or closed in
    // between could shift the others. The call is the editor's, so it reaches tabs that an agent
    // opened as well. False means that the view is not listed or that the close failed.
    for (const QJsonValue &tab : call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray()) {
        if (tab.toObject().value("viewId").toString() == viewId)
            return call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tab.toObject().value("index")}}).ok;
    }
    return false;
}

// This is a JavaScript expression, not the text itself: the request stays short while the answer
// grows to 40000 characters, enough to be moved out of the reply and into a file.
const QString kBigReply = QStringLiteral("'x'.repeat(40000)");

} // namespace

// Qt Test runs the slots in the order declared here, with init() before each function and each
// data row. That order matters, because the outside folder and the browser with its tabs live on
// from one test to the next.
class TestBrowserFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void screenshotIsSavedOwnerOnlyAndAnnounced();
    void screenshotOptions_data();
    void screenshotOptions();
    void defaultNamesNeverReplace();
    void largeReplyGoesToAFile();
    void writeFailures_data();
    void writeFailures();
    void fileGate_data();
    void fileGate();
    void pageMovingOutIsRefused_data();
    void pageMovingOutIsRefused();
    void outsideFileNeverReachesTheScreenshot_data();
    void outsideFileNeverReachesTheScreenshot();
    void tabOpenedByThePageIsWatchedFromItsFirstRequest_data();
    void tabOpenedByThePageIsWatchedFromItsFirstRequest();
    void workingFolderBesideTheWorkspaceIsOutside_data();
    void workingFolderBesideTheWorkspaceIsOutside();
    void linkSwappedInDuringScreenshotsNeverShows();
    void downloadsAreRefused_data();
    void downloadsAreRefused();
    void userNavigationLeavesTheAgentsTabBehind();
    void tabsArePerConversation();

private:
    // Stays null when Chromium is missing, which tells cleanupTestCase() that nothing was set up.
    std::unique_ptr<FakeChromeDir> m_chrome;
    std::unique_ptr<PageServer> m_pages;
    // Replaced by init() for each row. Dropping the old object deletes its folder, so files
    // written into one workspace do not reach the next test.
    std::unique_ptr<QTemporaryDir> m_workspace;
    // Made once and kept for the whole run, so files put here remain for the later tests.
    // writeFailures() expects this folder to be empty and therefore has to run before the tests
    // that write into it.
    std::unique_ptr<QTemporaryDir> m_outside;
    // Owned here, while BrowserAutomation gets a bare pointer to it. The pointer has to be taken
    // back before the service is destroyed, as init() does.
    std::unique_ptr<WorkspaceService> m_service;
    EventBus m_bus;
    QString m_root;
};

void TestBrowserFiles::initTestCase()
{
    // A skip in initTestCase() skips every test of the class. It comes before anything is created,
    // so there is nothing to take down afterwards.
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    // The spies keep each BusEvent in a QVariant, so the type is registered before the first spy
    // is made.
    qRegisterMetaType<BusEvent>();
    m_chrome = std::make_unique<FakeChromeDir>();
    m_pages = std::make_unique<PageServer>();
    QVERIFY(m_pages->isListening());
    // The pure green background is what the first screenshot test looks for in the saved picture.
    m_pages->page(QStringLiteral("/page.html"),
                  "<html><head><title>Page</title></head><body style='background:#00ff00'><button>Go</button></body></html>");
    m_outside = std::make_unique<QTemporaryDir>();
    // Profile and bus are both set before init() makes the first browser call, so that the browser
    // runs on the test's own profile and its events reach m_bus.
    BrowserAutomation::instance()->setProfileDir(m_chrome->profile());
    BrowserAutomation::instance()->setEventBus(&m_bus);
}

void TestBrowserFiles::cleanupTestCase()
{
    if (!m_chrome)
        return;
    BrowserAutomation::instance()->setWorkspaceService(nullptr);
    BrowserAutomation::instance()->shutdown();
    // Checks the shutdown by its effect: within 15 seconds no process may be left running on the
    // test profile.
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
}

void TestBrowserFiles::init()
{
    // The shared instance lets go of the service first and reset() destroys it after that; in the
    // other order it would hold a pointer to a destroyed object.
    BrowserAutomation::instance()->setWorkspaceService(nullptr);
    m_service.reset();
    m_workspace = std::make_unique<QTemporaryDir>();
    m_root = m_workspace->path();
    BrowserAutomation::instance()->setWorkspaceRoot(m_root);
    // Gives each row the same start, /page.html opened as the editor. An agent without a tab of
    // its own can still look at this page, which is how the plain screenshot tests get their
    // picture. If the check fails, Qt Test does not run the row.
    const ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/page.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
}

void TestBrowserFiles::screenshotIsSavedOwnerOnlyAndAnnounced()
{
    // Starts listening before the call, since an event published while the call runs would
    // otherwise be missed.
    QSignalSpy spy(&m_bus, &EventBus::eventPublished);
    const ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // An agent is given a path relative to the workspace, so the test joins it to m_root before it
    // touches the file.
    const QString shown = r.data.value("path").toString();
    QVERIFY2(shown.startsWith(QLatin1String(".vorlex/browser-screenshots/page-")) && shown.endsWith(".png"),
             qPrintable(shown));
    const QString file = QDir(m_root).filePath(shown);
    // The file must be 0600 and its folder 0700: neither the group nor others may read the
    // pictures or list their names.
    QCOMPARE(modeOf(file), QFileDevice::ReadUser | QFileDevice::WriteUser);
    QCOMPARE(modeOf(QFileInfo(file).path()), QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    QCOMPARE(QFileInfo(file).size(), r.data.value("bytes").toInteger());
    QCOMPARE(r.data.value("mime").toString(), QStringLiteral("image/png"));
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    // The picture in the reply and the one on disk must be the same bytes, so one capture serves
    // both.
    QCOMPARE(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), bytes);
    const QImage image = QImage::fromData(bytes, "PNG");
    QVERIFY(!image.isNull());
    // Sampled in the middle, 5 pixels above the lower edge, well away from the button at the top
    // left: the background must show there.
    QCOMPARE(image.pixelColor(image.width() / 2, image.height() - 5), QColor(0, 255, 0));

    // The event may arrive after the call has returned, so this waits with the event loop running.
    QTRY_COMPARE(screenshotEvents(spy), 1);
    for (const QList<QVariant> &args : spy) {
        const BusEvent e = args.at(0).value<BusEvent>();
        if (e.type != QLatin1String("browser.screenshot"))
            continue;
        QCOMPARE(e.payload.value("path").toString(), shown);
        QCOMPARE(e.payload.value("url").toString(), m_pages->url("/page.html"));
        QVERIFY(e.payload.value("viewId").toString().startsWith(QLatin1String("tab-")));
    }
}

// An empty name means that the default name is used, of which just the extension is checked.
void TestBrowserFiles::screenshotOptions_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mime");
    QTest::newRow("JPEG in capitals") << QJsonObject{{"type", "JPEG"}} << "" << "image/jpeg";
    // The type is matched without regard to case, but "jpg" is not taken for "jpeg": it falls back
    // to PNG and does not fail the call.
    QTest::newRow("jpg is PNG") << QJsonObject{{"type", "jpg"}} << "" << "image/png";
    QTest::newRow("slash and backslash in the name") << QJsonObject{{"filename", "a/b\\c.png"}} << "a_b_c.png"
                                                     << "image/png";
    QTest::newRow("blanks at the ends of the name are kept") << QJsonObject{{"filename", " a/b\\c.png "}}
                                                             << " a_b_c.png " << "image/png";
    // Each separator becomes an underscore and the dots stay: "../../escape.png" turns into
    // ".._.._escape.png", a single name that leads nowhere.
    QTest::newRow("name leading out") << QJsonObject{{"filename", "../../escape.png"}} << ".._.._escape.png"
                                      << "image/png";
    // Here there is no separator to replace, yet the name would mean the parent folder, so the
    // dots themselves become underscores.
    QTest::newRow("dot-dot alone") << QJsonObject{{"filename", ".."}} << "__" << "image/png";
    // The NUL is put in at run time because a plain C string would end at it. System calls end a
    // path there too, so an unreplaced NUL would cut the name down to "a".
    QTest::newRow("NUL in the name") << QJsonObject{{"filename", QStringLiteral("a%1b.png").arg(QChar(0))}}
                                     << "a_b.png" << "image/png";
}

void TestBrowserFiles::screenshotOptions()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, name);
    QFETCH(QString, mime);
    const ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("mime").toString(), mime);
    const QString shown = r.data.value("path").toString();
    const QFileInfo file(QDir(m_root).filePath(shown));
    // Comparing the parent folder shows that the cleaned name added no folder level and did not
    // climb out.
    QCOMPARE(file.path(), QDir(m_root).filePath(QStringLiteral(".vorlex/browser-screenshots")));
    if (!name.isEmpty())
        QCOMPARE(file.fileName(), name);
    else
        QVERIFY(file.fileName().endsWith(mime == QLatin1String("image/jpeg") ? ".jpeg" : ".png"));
    QVERIFY(!QImage(file.filePath()).isNull());
    // Two levels up from .vorlex/browser-screenshots is the workspace root, so this is where
    // "../../escape.png" would have landed if taken as a path.
    QVERIFY(!QFile::exists(QDir(m_root).filePath(QStringLiteral("escape.png"))));
}

void TestBrowserFiles::defaultNamesNeverReplace()
{
    // Pictures taken right after one another would get the same name if it rested on a coarse time
    // alone. Three different paths, each with a file still behind it, show that none was written
    // over another.
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
        const ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"));
        QVERIFY(r.ok);
        paths.append(r.data.value("path").toString());
    }
    paths.removeDuplicates();
    QCOMPARE(paths.size(), 3);
    for (const QString &path : std::as_const(paths))
        QVERIFY(QFile::exists(QDir(m_root).filePath(path)));
}

void TestBrowserFiles::largeReplyGoesToAFile()
{
    const ToolResult r = call(QStringLiteral("browser_cdp"), {{"method", "Runtime.evaluate"},
                                                              {"params", QJsonObject{{"expression", kBigReply},
                                                                                     {"returnByValue", true}}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("truncated").toBool());
    QCOMPARE(r.data.value("method").toString(), QStringLiteral("Runtime.evaluate"));
    // Unlike the screenshot path given to an agent, this path is absolute, so it is used without
    // joining it to m_root.
    const QString path = r.data.value("log_file").toString();
    QCOMPARE(QFileInfo(path).path(), QDir(m_root).filePath(QStringLiteral(".vorlex/browser-cdp")));
    QCOMPARE(modeOf(path), QFileDevice::ReadUser | QFileDevice::WriteUser);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray json = file.readAll();
    QCOMPARE(qint64(json.size()), r.data.value("bytes").toInteger());
    const QJsonObject reply = QJsonDocument::fromJson(json).object();
    // The file holds the whole protocol reply, wrapper included, hence the nested lookups. Finding
    // all 40000 characters shows that "truncated" speaks of the tool's reply and not of the file.
    QCOMPARE(reply.value("result").toObject().value("result").toObject().value("value").toString().size(), 40000);
}

void TestBrowserFiles::writeFailures_data()
{
    QTest::addColumn<QString>("blocker");
    QTest::newRow("a file where the screenshot folder should be") << "file";
    QTest::newRow(".vorlex as a link leading out of the workspace") << "link";
}

void TestBrowserFiles::writeFailures()
{
    QFETCH(QString, blocker);
    if (blocker == QLatin1String("file")) {
        // A plain file in the place of each folder means the folder cannot be made, so both the
        // screenshot and the saved reply have nowhere to go.
        QVERIFY(writeTestFile(QDir(m_root).filePath(QStringLiteral(".vorlex/browser-screenshots")), "x"));
        QVERIFY(writeTestFile(QDir(m_root).filePath(QStringLiteral(".vorlex/browser-cdp")), "x"));
    } else {
        // Here .vorlex itself is the link, so a writer that followed it would create its folders
        // and files inside m_outside.
        QVERIFY(QFile::link(m_outside->path(), QDir(m_root).filePath(QStringLiteral(".vorlex"))));
    }
    QSignalSpy spy(&m_bus, &EventBus::eventPublished);

    ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"));
    QCOMPARE(r.status, 500);
    QCOMPARE(r.errorCode, QStringLiteral("screenshot_failed"));
    // A chosen file name has to fail just as the default one does.
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"), {{"filename", "named.png"}});
    QCOMPARE(r.errorCode, QStringLiteral("screenshot_failed"));
    // An action's picture afterwards, in a tab of the agent's own (it acts in no tab of the user's).
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/page.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The scroll itself works and only its picture fails, so the call stays ok: the reply carries
    // "screenshot_error" and leaves out "screenshot", which would point to a file that does not
    // exist.
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_scroll"), {{"take_screenshot_afterwards", true}});
    QVERIFY(r.ok);
    QVERIFY(!r.data.value("screenshot_error").toString().isEmpty());
    QVERIFY(!r.data.contains("screenshot"));
    // The same holds for a large reply: the command has run, so the call is ok and still marked as
    // truncated, with "log_error" in the place of "log_file".
    r = call(QStringLiteral("browser_cdp"), {{"method", "Runtime.evaluate"},
                                             {"params", QJsonObject{{"expression", kBigReply}, {"returnByValue", true}}}});
    QVERIFY(r.ok);
    QVERIFY(!r.data.value("log_error").toString().isEmpty());
    QVERIFY(!r.data.contains("log_file"));
    QVERIFY(r.data.value("truncated").toBool());

    // Nothing landed outside, and no event told of a file that is not there.
    QCOMPARE(QDir(m_outside->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
    // Delivers events still waiting in the queue; without this, a late one would escape the count
    // of zero.
    QCoreApplication::processEvents();
    QCOMPARE(screenshotEvents(spy), 0);
    // Removes the link and not the folder it leads to, which later tests still need. In the "file"
    // row .vorlex is a real folder, and QFile::remove() leaves it alone.
    QFile::remove(QDir(m_root).filePath(QStringLiteral(".vorlex")));
}

// The last row leaves the conversation empty because the call is made as the editor. Inside and
// outside are judged per conversation: "sub" has its own worktree, so even a page of the main
// workspace counts as outside for it.
void TestBrowserFiles::fileGate_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<bool>("agent");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("page inside") << "inside" << "c1" << true << true;
    QTest::newRow("page outside") << "outside" << "c1" << true << false;
    QTest::newRow("link inside leading out") << "link" << "c1" << true << false;
    QTest::newRow("page in a sub-agent's worktree") << "worktree" << "sub" << true << true;
    QTest::newRow("the workspace's own page for a sub-agent") << "inside" << "sub" << true << false;
    QTest::newRow("editor page outside") << "outside" << "" << false << true;
}

void TestBrowserFiles::fileGate()
{
    QFETCH(QString, page);
    QFETCH(QString, conversation);
    QFETCH(bool, agent);
    QFETCH(bool, allowed);
    m_service = std::make_unique<WorkspaceService>(&m_bus);
    QVERIFY(m_service->open(m_root).ok);
    BrowserAutomation::instance()->setWorkspaceService(m_service.get());
    // The worktree lies below m_root, so the "sub" rows also show that an override replaces the
    // workspace folder and does not just add to it.
    const QString worktree = QDir(m_root).filePath(QStringLiteral(".wt/sub"));
    AgentModeStore::instance()->setWorkspaceOverride(QStringLiteral("sub"), worktree);
    // The mode store is shared by the whole process. The guard clears the override on each way
    // out, including the early return of a failed check.
    const auto dropOverride =
        qScopeGuard([] { AgentModeStore::instance()->setWorkspaceOverride(QStringLiteral("sub"), QString()); });
    const QByteArray html = "<html><head><title>File</title></head><body><button>Local</button></body></html>";
    QVERIFY(writeTestFile(QDir(m_root).filePath("inside.html"), html));
    QVERIFY(writeTestFile(QDir(m_outside->path()).filePath("outside.html"), html));
    QVERIFY(writeTestFile(QDir(worktree).filePath("tree.html"), html));
    // The link's own path lies inside the workspace and just its target lies outside, so the gate
    // has to judge the resolved file.
    QFile::link(QDir(m_outside->path()).filePath("outside.html"), QDir(m_root).filePath("link.html"));
    const QHash<QString, QString> files{{"inside", QDir(m_root).filePath("inside.html")},
                                        {"outside", QDir(m_outside->path()).filePath("outside.html")},
                                        {"link", QDir(m_root).filePath("link.html")},
                                        {"worktree", QDir(worktree).filePath("tree.html")}};
    const QString url = QUrl::fromLocalFile(files.value(page)).toString();

    const auto run = [&](const QString &name, const QJsonObject &args = {}) {
        return agent ? agentCall(conversation, name, args) : call(name, args);
    };
    ToolResult r = run(QStringLiteral("browser_navigate"), {{"url", url}});
    if (!allowed) {
        QCOMPARE(r.status, 400);
        QCOMPARE(r.errorCode, QStringLiteral("invalid_url"));
        // The page was never opened.
        QVERIFY(evaluate(QStringLiteral("document.title")).toString() != QLatin1String("File"));
        return;
    }
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Passing the gate at navigation is not enough: snapshot and screenshot must accept the same
    // page too, as both can refuse a page by its address.
    r = run(QStringLiteral("browser_snapshot"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("yaml").toString().contains(QLatin1String("button")));
    r = run(QStringLiteral("browser_take_screenshot"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
}

void TestBrowserFiles::pageMovingOutIsRefused_data()
{
    QTest::addColumn<bool>("agentOpens");
    QTest::newRow("the editor opened the page") << false;
    QTest::newRow("the agent opened the page") << true;
}

void TestBrowserFiles::pageMovingOutIsRefused()
{
    QFETCH(bool, agentOpens);
    m_service = std::make_unique<WorkspaceService>(&m_bus);
    QVERIFY(m_service->open(m_root).ok);
    BrowserAutomation::instance()->setWorkspaceService(m_service.get());
    const QString outside = QDir(m_outside->path()).filePath("secret.html");
    QVERIFY(writeTestFile(outside, "<html><head><title>Secret</title></head><body>secret classified</body></html>"));
    const QString target = QUrl::fromLocalFile(outside).toString();
    // The page leaves for the outside file by itself, from a timer set in its load handler. The
    // navigation that opens it has a page inside the workspace to report, and the move comes on
    // top of it.
    QVERIFY(writeTestFile(QDir(m_root).filePath("moves.html"),
                  QStringLiteral("<html><head><title>Moves</title></head><body><script>"
                                 "addEventListener('load', () => setTimeout(() => location.replace('%1'), 0));"
                                 "</script></body></html>")
                      .arg(target)
                      .toUtf8()));
    const QJsonObject open{{"url", QUrl::fromLocalFile(QDir(m_root).filePath("moves.html")).toString()}};
    // Evaluates in the agent's conversation; evaluate() above acts as the editor and is not tied
    // to the agent's tab.
    const auto agentEvaluate = [](const QString &expression) {
        const ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_cdp"),
                                       {{"method", "Runtime.evaluate"},
                                        {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}});
        return r.data.value("result").toObject().value("result").toObject().value("value").toString();
    };
    if (agentOpens) {
        // The move itself is refused as it is asked for: an error page
        // takes the frame, and the file's text never reaches the page.
        ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"), open);
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // The move may come after the navigation has returned, so the test polls for up to 10
        // seconds until the error page is there.
        QTRY_VERIFY_WITH_TIMEOUT(agentEvaluate(QStringLiteral("location.href")).startsWith(QLatin1String("chrome-error:")),
                                 10000);
        // Looks for "classified", which stands just in the file's text. "secret" is also part of
        // the file's address, and an error page may well show that.
        QVERIFY(!agentEvaluate(QStringLiteral("document.documentElement.innerText")).contains(QLatin1String("classified")));
        r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_snapshot"));
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QVERIFY(!r.data.value("yaml").toString().contains(QLatin1String("classified")));
        return;
    }
    ToolResult r = call(QStringLiteral("browser_navigate"), open);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // For the editor the move goes through. Waiting for the new title makes sure that the agent's
    // calls below meet the outside page and not the one inside.
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(QStringLiteral("document.title")).toString(), QStringLiteral("Secret"), 10000);

    // The calls that look are turned away for where the page is now, although it was opened from
    // inside the workspace. The calls that act, further down, already fail because the tab is the
    // user's.
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_snapshot"));
    QCOMPARE(r.errorCode, QStringLiteral("invalid_url"));
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"));
    QCOMPARE(r.errorCode, QStringLiteral("screenshot_failed"));
    // The tab is the user's: the agent runs nothing in it at all.
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_cdp"),
                  {{"method", "Runtime.evaluate"}, {"params", QJsonObject{{"expression", "document.body.innerText"}}}});
    QCOMPARE(r.errorCode, QStringLiteral("user_tab"));
    // "secret" occurs in the file's name as well as in its text, so this also rules out an address
    // slipping into the refused reply.
    QVERIFY(!QJsonDocument(r.data).toJson().contains("secret"));
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_scroll"), {{"take_screenshot_afterwards", true}});
    QCOMPARE(r.errorCode, QStringLiteral("user_tab"));
    QVERIFY(!QJsonDocument(r.data).toJson().contains("secret"));
    // The editor's own page is not held to the agent's gate.
    QVERIFY(call(QStringLiteral("browser_snapshot")).ok);
}

void TestBrowserFiles::outsideFileNeverReachesTheScreenshot_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("agentOpens");
    QTest::addColumn<int>("shots");
    QTest::addColumn<bool>("refused");
    const QString image = QStringLiteral("<img src='%1/red.png' width='400' height='400'>");
    // Every 40 ms the script points the frame at the other page, starting with the outside one: n
    // is 0 at the first tick and 0 % 2 picks red.html. The 100 screenshots are there to hit many
    // different moments of that change.
    const QString racing = QStringLiteral(
        "<iframe id='f' src='frame.html' width='600' height='400'></iframe><script>let n = 0; setInterval(() => "
        "{ document.getElementById('f').src = n++ % 2 ? 'frame.html' : '%1/red.html'; }, 40);</script>");
    QTest::newRow("outside image in a workspace page") << image << true << 3 << false;
    QTest::newRow("iframe racing to an outside page") << racing << true << 100 << false;
    // The editor may load the image, so it is already part of the page when the agent looks. It
    // can no longer be held back, and the whole screenshot has to be refused.
    QTest::newRow("outside image loaded while the editor had the tab") << image << false << 1 << true;
}

// The page itself is inside; what it pulls in from outside must not show.
void TestBrowserFiles::outsideFileNeverReachesTheScreenshot()
{
    QFETCH(QString, page);
    QFETCH(bool, agentOpens);
    QFETCH(int, shots);
    QFETCH(bool, refused);
    m_service = std::make_unique<WorkspaceService>(&m_bus);
    QVERIFY(m_service->open(m_root).ok);
    BrowserAutomation::instance()->setWorkspaceService(m_service.get());
    QImage red(400, 400, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 0));
    QVERIFY(red.save(QDir(m_outside->path()).filePath("red.png")));
    QVERIFY(writeTestFile(QDir(m_outside->path()).filePath("red.html"), "<html><body style='background:#ff0000'></body></html>"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("frame.html"), "<html><body style='background:#0000ff'></body></html>"));
    const QString outside = QUrl::fromLocalFile(m_outside->path()).toString();
    // The row's own %1 is filled first, with the address of the outside folder, and the result
    // then goes into the holder page. The "% 2" in the racing script is left alone, since a place
    // marker needs a digit right after the percent sign.
    QVERIFY(writeTestFile(QDir(m_root).filePath("holder.html"),
                  QStringLiteral("<html><body style='background:#00ff00'>%1</body></html>").arg(page.arg(outside)).toUtf8()));
    const QString url = QUrl::fromLocalFile(QDir(m_root).filePath("holder.html")).toString();
    ToolResult r = agentOpens ? agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", url}})
                              : call(QStringLiteral("browser_navigate"), {{"url", url}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    for (int i = 0; i < shots; ++i) {
        r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"));
        if (refused) {
            QCOMPARE(r.errorCode, QStringLiteral("screenshot_failed"));
            QVERIFY2(r.errorMessage.contains(QLatin1String("outside the workspace")), qPrintable(r.errorMessage));
            continue;
        }
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        const QImage shot = QImage::fromData(
            QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), "PNG");
        QVERIFY(!shot.isNull());
        // The holder page is green and the inner frame blue, so a red pixel can come just from the
        // outside files.
        QCOMPARE(redPixels(shot), 0);
    }
}

void TestBrowserFiles::tabOpenedByThePageIsWatchedFromItsFirstRequest_data()
{
    QTest::addColumn<QString>("opener");
    // The block covers 300 by 300 pixels from the corner of a page without margins, so the click
    // at (100, 100) lands on it.
    const QString block = QStringLiteral("style='display:block;width:300px;height:300px;background:#00ff00'");
    QTest::newRow("link to a new tab")
        << QStringLiteral("<a target='_blank' href='popup.html' %1>open</a>").arg(block);
    QTest::newRow("window.open on a click")
        << QStringLiteral("<div onclick=\"window.open('popup.html')\" %1>open</div>").arg(block);
    // The 1.5 second delay lets the click's call return first, so the new tab appears while that
    // call is no longer there to notice it.
    QTest::newRow("window.open after the click's call has ended")
        << QStringLiteral("<div onclick=\"setTimeout(() => window.open('popup.html'), 1500)\" %1>open</div>").arg(block);
}

// A tab the page opens itself is held to the gate from its first request:
// its outside image never loads, and the agent can look at the rest.
void TestBrowserFiles::tabOpenedByThePageIsWatchedFromItsFirstRequest()
{
    QFETCH(QString, opener);
    m_service = std::make_unique<WorkspaceService>(&m_bus);
    QVERIFY(m_service->open(m_root).ok);
    BrowserAutomation::instance()->setWorkspaceService(m_service.get());
    QImage red(400, 400, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 0));
    QVERIFY(red.save(QDir(m_outside->path()).filePath("red.png")));
    QVERIFY(writeTestFile(QDir(m_root).filePath("popup.html"),
                  QStringLiteral("<html><head><title>Popup</title></head><body style='margin:0;background:#0000ff'>"
                                 "<img src='%1/red.png' width='400' height='400'></body></html>")
                      .arg(QUrl::fromLocalFile(m_outside->path()).toString())
                      .toUtf8()));
    QVERIFY(writeTestFile(QDir(m_root).filePath("opener.html"),
                  QStringLiteral("<html><body style='margin:0'>%1</body></html>").arg(opener).toUtf8()));
    // Finds the popup as the agent sees it, by the end of its address, and gives an empty string
    // while there is none.
    const auto popupView = [] {
        const ToolResult list = agentCall(QStringLiteral("c1"), QStringLiteral("browser_tabs"), {{"action", "list"}});
        for (const QJsonValue &tab : list.data.value("tabs").toArray()) {
            if (tab.toObject().value("url").toString().endsWith(QLatin1String("/popup.html")))
                return tab.toObject().value("viewId").toString();
        }
        return QString();
    };
    // The rows share one browser. A popup left over from an earlier row would be found in place of
    // the new one, so there must be none at the start.
    QVERIFY(popupView().isEmpty());
    ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                             {{"url", QUrl::fromLocalFile(QDir(m_root).filePath("opener.html")).toString()}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_mouse_click_xy"), {{"x", 100}, {"y", 100}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QString view;
    QTRY_VERIFY_WITH_TIMEOUT(!(view = popupView()).isEmpty(), 10000);
    // Its load has ended: the page is blue wherever the image is not.
    QImage shot;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // Names the view because the popup need not be the tab that the agent's calls would
            // otherwise use.
            r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"), {{"viewId", view}});
            shot = QImage::fromData(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()),
                                    "PNG");
            // The point (600, 300) lies to the right of the 400 pixel wide image, so it turns blue
            // once the page is painted, whether or not the image was loaded.
            return r.ok && !shot.isNull() && shot.pixelColor(600, 300) == QColor(0, 0, 255);
        }(),
        10000);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(redPixels(shot), 0);
    // Leaves no popup behind, as the next row's first check demands.
    QVERIFY(closeTab(view));
}

void TestBrowserFiles::workingFolderBesideTheWorkspaceIsOutside_data()
{
    QTest::addColumn<bool>("asImage");
    QTest::newRow("a page in the working folder") << false;
    QTest::newRow("an image of the working folder in a workspace page") << true;
}

// The program's working folder lies beside the workspace: a path under it is
// the file there, not the workspace's file of the same name.
void TestBrowserFiles::workingFolderBesideTheWorkspaceIsOutside()
{
    QFETCH(bool, asImage);
    m_service = std::make_unique<WorkspaceService>(&m_bus);
    QVERIFY(m_service->open(m_root).ok);
    BrowserAutomation::instance()->setWorkspaceService(m_service.get());
    // The working folder belongs to the whole process, so the guard puts it back on every return,
    // including that of a failed check. The path is read before the change, for the same reason.
    const QString before = QDir::currentPath();
    // With this folder current, "secret.html" is a valid relative path to the outside file. A gate
    // that shortened the address to that and looked it up under the workspace would take the file
    // for one of its own.
    QVERIFY(QDir::setCurrent(m_outside->path()));
    const auto back = qScopeGuard([&before] { QDir::setCurrent(before); });
    QImage red(400, 400, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 0));
    QVERIFY(red.save(QDir(m_outside->path()).filePath("cwd-red.png")));
    QVERIFY(writeTestFile(QDir(m_outside->path()).filePath("secret.html"),
                  "<html><head><title>Secret</title></head><body>secret classified</body></html>"));
    if (!asImage) {
        const ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                                       {{"url", QUrl::fromLocalFile(QDir(m_outside->path()).filePath("secret.html")).toString()}});
        QCOMPARE(r.errorCode, QStringLiteral("invalid_url"));
        QVERIFY(evaluate(QStringLiteral("document.title")).toString() != QLatin1String("Secret"));
        return;
    }
    // The page lies in the workspace and opens normally; just the image it asks for has to be held
    // back, which the count of red pixels shows.
    QVERIFY(writeTestFile(QDir(m_root).filePath("holder.html"),
                  QStringLiteral("<html><body style='background:#00ff00'><img src='%1' width='400' height='400'></body></html>")
                      .arg(QUrl::fromLocalFile(QDir(m_outside->path()).filePath("cwd-red.png")).toString())
                      .toUtf8()));
    ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                             {{"url", QUrl::fromLocalFile(QDir(m_root).filePath("holder.html")).toString()}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QImage shot =
        QImage::fromData(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), "PNG");
    QVERIFY(!shot.isNull());
    QCOMPARE(redPixels(shot), 0);
}

// A workspace picture swapped back and forth for a link to an outside one
// while a page of 400 copies of it loads: whatever the browser is handed was
// read from the file that was checked.
void TestBrowserFiles::linkSwappedInDuringScreenshotsNeverShows()
{
    m_service = std::make_unique<WorkspaceService>(&m_bus);
    QVERIFY(m_service->open(m_root).ok);
    BrowserAutomation::instance()->setWorkspaceService(m_service.get());
    QImage red(20, 20, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 0));
    const QString outsideRed = QDir(m_outside->path()).filePath("swap-red.png");
    QVERIFY(red.save(outsideRed));
    QImage green(20, 20, QImage::Format_RGB32);
    green.fill(QColor(0, 255, 0));
    const QString greenFile = QDir(m_root).filePath("green.png");
    QVERIFY(green.save(greenFile));
    QVERIFY(green.save(QDir(m_root).filePath("pic.png")));
    // The random number and the index give each copy an address of its own, so the browser cannot
    // reuse one loaded picture for all of them. Each load thus makes up to 400 separate requests,
    // each a chance to meet a swap.
    QVERIFY(writeTestFile(QDir(m_root).filePath("many.html"),
                  "<html><body style='margin:0;background:#ffffff'><script>"
                  "for (let i = 0; i < 400; ++i) { const img = document.createElement('img');"
                  "img.width = 20; img.height = 20; img.src = 'pic.png?' + Math.random() + '-' + i;"
                  "document.body.appendChild(img); }</script></body></html>"));
    const QByteArray root = QFile::encodeName(m_root);
    std::atomic<bool> stop{false};
    // Each link is made under a spare name and then renamed over pic.png. A rename replaces its
    // target in one step, so a reader finds either the outside link or the inside picture, with no
    // moment when the file is gone.
    std::thread swapper([&] {
        const QByteArray pic = root + "/pic.png";
        const QByteArray hard = root + "/pic.hard";
        const QByteArray link = root + "/pic.link";
        const QByteArray greenPath = QFile::encodeName(greenFile);
        const QByteArray redPath = QFile::encodeName(outsideRed);
        while (!stop) {
            ::unlink(link.constData());
            if (::symlink(redPath.constData(), link.constData()) == 0)
                (void)::rename(link.constData(), pic.constData());
            ::unlink(hard.constData());
            // A hard link makes pic.png a regular file of the workspace again. If pic.png is
            // already a link to the same file, rename() does nothing and leaves the spare name
            // behind, which is why each round begins by unlinking it.
            if (::link(greenPath.constData(), hard.constData()) == 0)
                (void)::rename(hard.constData(), pic.constData());
        }
    });
    // A failed check returns from the middle of the loop, and destroying a thread that was not
    // joined ends the program. The guard is declared after the thread and the flag, so it runs
    // while both still exist.
    const auto join = qScopeGuard([&] {
        stop = true;
        swapper.join();
    });
    const QString url = QUrl::fromLocalFile(QDir(m_root).filePath("many.html")).toString();
    int shown = 0;
    for (int i = 0; i < 12; ++i) {
        ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", url}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"));
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        const QImage shot =
            QImage::fromData(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), "PNG");
        QVERIFY(!shot.isNull());
        QCOMPARE(redPixels(shot), 0);
        // The inside picture does show: the page was not simply refused.
        shown += shot.pixelColor(10, 10) == QColor(0, 255, 0);
    }
    // One green load in twelve is enough. With none at all, the checks for red would prove
    // nothing, as they also hold for a page without pictures.
    QVERIFY(shown > 0);
}

void TestBrowserFiles::downloadsAreRefused_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("a link with the download attribute, clicked by the page") << "link";
    QTest::newRow("a blob download fired on load with no click") << "blob";
    QTest::newRow("the agent navigates to an attachment") << "attachment";
}

void TestBrowserFiles::downloadsAreRefused()
{
    QFETCH(QString, form);
    StubHttpResponse file;
    file.body = "payload of the download\n";
    file.contentType = "application/octet-stream";
    // This header makes the browser treat the answer as a file to save and not as a page to show,
    // so navigating to it starts a download.
    file.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"loot.bin\"")));
    m_pages->respond(QStringLiteral("/loot.bin"), file);
    m_pages->page(QStringLiteral("/link.html"),
                  "<html><body><a id='a' href='/loot.bin' download='loot.bin'>get</a>"
                  "<script>addEventListener('load', () => document.getElementById('a').click());</script></body></html>");
    // The blob's content is made in the page, so no request for it reaches the server: this
    // download can be stopped just in the browser.
    m_pages->page(QStringLiteral("/blob.html"),
                  "<html><body><script>addEventListener('load', () => { const a = document.createElement('a');"
                  "a.href = URL.createObjectURL(new Blob(['blob payload'])); a.download = 'blob.txt';"
                  "document.body.appendChild(a); a.click(); });</script></body></html>");
    // Looks in two places, the home made for the browser and the home of this process, in case the
    // browser should use either one. A folder that does not exist lists as empty.
    const QStringList downloadFolders{QDir(m_chrome->home()).filePath("Downloads"),
                                      QDir(QDir::homePath()).filePath("Downloads")};
    const auto downloaded = [&downloadFolders] {
        QStringList found;
        for (const QString &folder : downloadFolders)
            found += QDir(folder).entryList(QDir::Files | QDir::Hidden);
        return found;
    };
    const QString page = form == QLatin1String("attachment") ? QStringLiteral("/loot.bin")
                                                             : QStringLiteral("/%1.html").arg(form);
    ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", m_pages->url(page)}});
    if (form == QLatin1String("attachment")) {
        // An attachment brings no page, so the navigation itself fails and tells the reason in the
        // same reply. In the other rows the page opens and the download is reported beside a
        // successful call.
        QCOMPARE(r.errorCode, QStringLiteral("navigate_failed"));
        QVERIFY(r.data.value("download_denied").toBool());
        QVERIFY2(r.errorMessage.contains(QLatin1String("downloads nothing")), qPrintable(r.errorMessage));
    } else {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // The page's download is told of by the call it happened in or the next.
        QTRY_VERIFY_WITH_TIMEOUT(r.data.contains("downloads_denied")
                                     || (r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_snapshot")))
                                            .data.contains("downloads_denied"),
                                 10000);
        QVERIFY2(r.data.value("download_note").toString().contains(QLatin1String("no file was written")),
                 qPrintable(QJsonDocument(r.data).toJson()));
    }
    // Hidden files are listed too, so a partly written download under a dotted name would also be
    // seen.
    QCOMPARE(downloaded(), QStringList());
    // Counts just files at the top of the workspace; a .vorlex folder made by the tools does not
    // matter here.
    QCOMPARE(QDir(m_root).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// An agent plants a script in its tab; the user then opens a page in that
// tab from the Browser page: the page is opened in a tab of its own, so the
// script never runs there, and its screenshot stays out of the workspace.
void TestBrowserFiles::userNavigationLeavesTheAgentsTabBehind()
{
    // The marker image shows that the page really loaded and that its requests are recorded.
    // Without it, a missing /leak request could just mean that nothing had run.
    m_pages->page(QStringLiteral("/private.html"),
                  "<html><head><title>Private</title></head><body>private<img src='/marker.png'></body></html>");
    ToolResult r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                             {{"url", m_pages->url("/page.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agentView = r.data.value("viewId").toString();
    // Such a script runs in each new document of its tab before the page's own scripts. The
    // request is synchronous, so it would reach the server before the page went on loading and
    // would be in the list read below.
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_cdp"),
                  {{"method", "Page.addScriptToEvaluateOnNewDocument"},
                   {"params", QJsonObject{{"source", "const x = new XMLHttpRequest(); x.open('GET', '/leak?' + "
                                                     "encodeURIComponent(location.href), false); x.send();"}}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // A binding puts a function into the page's global scope and stays for later pages of the same
    // tab, so it is a second trace to look for after the user's navigation.
    r = agentCall(QStringLiteral("c1"), QStringLiteral("browser_cdp"),
                  {{"method", "Runtime.addBinding"}, {"params", QJsonObject{{"name", "agentHook"}}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));

    // As the Browser page asks: the page's view id, and a screenshot after.
    r = call(QStringLiteral("browser_navigate"),
             {{"url", m_pages->url("/private.html")}, {"viewId", agentView}, {"take_screenshot_afterwards", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("loaded").toBool());
    const QStringList paths = m_pages->requestedPaths();
    QVERIFY2(paths.contains(QStringLiteral("/marker.png")), qPrintable(paths.join(' ')));
    for (const QString &path : paths)
        QVERIFY2(!path.startsWith(QLatin1String("/leak")), qPrintable(path));
    QVERIFY(r.data.value("viewId").toString() != agentView);
    // The editor's list also covers tabs opened by agents, as closeTab() needs, so a missing id
    // means that the agent's tab is gone from the list and not just hidden from the editor.
    for (const QJsonValue &tab : call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray())
        QVERIFY(tab.toObject().value("viewId").toString() != agentView);
    // `typeof` gives "undefined" for a name that does not exist, where using the name directly
    // would throw.
    QCOMPARE(evaluate(QStringLiteral("typeof agentHook")).toString(), QStringLiteral("undefined"));

    const QString shot = r.data.value("screenshot").toObject().value("path").toString();
    QVERIFY2(QFileInfo(shot).isAbsolute() && QFile::exists(shot), qPrintable(shot));
    // The slash keeps a sibling folder from matching: for a root of /tmp/a, the path /tmp/ab/x.png
    // does not lie inside.
    QVERIFY2(!shot.startsWith(m_root + QLatin1Char('/')), qPrintable(shot));
    QCOMPARE(modeOf(shot), QFileDevice::ReadUser | QFileDevice::WriteUser);
    QVERIFY(!QFile::exists(QDir(m_root).filePath(QStringLiteral(".vorlex/browser-screenshots"))));
}

// Conversation B neither sees nor reaches the tabs of conversation A.
void TestBrowserFiles::tabsArePerConversation()
{
    m_pages->page(QStringLiteral("/a.html"), "<html><head><title>Tab of A</title></head><body>a</body></html>");
    m_pages->page(QStringLiteral("/b.html"), "<html><head><title>Tab of B</title></head><body>b</body></html>");
    const QString a = QStringLiteral("conv-a");
    const QString b = QStringLiteral("conv-b");
    // Asks for a new tab so that the view belongs to conversation A from the start and is not one
    // of the user's.
    ToolResult r = agentCall(a, QStringLiteral("browser_navigate"), {{"url", m_pages->url("/a.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString aView = r.data.value("viewId").toString();
    // A locks its tab so that B's attempt to unlock it has something to undo.
    r = agentCall(a, QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", aView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));

    // Each line is the view id, a space and the title. Taking the first word of a line gives back
    // the id, even when the title has spaces of its own.
    const auto listed = [](const QString &conversation) {
        QStringList out;
        const ToolResult list = agentCall(conversation, QStringLiteral("browser_tabs"), {{"action", "list"}});
        for (const QJsonValue &tab : list.data.value("tabs").toArray())
            out << tab.toObject().value("viewId").toString() + QLatin1Char(' ') + tab.toObject().value("title").toString();
        return out;
    };
    QVERIFY(listed(a).join('\n').contains(aView));
    QVERIFY2(!listed(b).join('\n').contains(QLatin1String("Tab of A")), qPrintable(listed(b).join('\n')));

    // Navigating A's tab by its id opens a tab of B's own.
    r = agentCall(b, QStringLiteral("browser_navigate"), {{"url", m_pages->url("/b.html")}, {"viewId", aView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("viewId").toString() != aView);
    // B gets the same answer as for a tab that does not exist, so the reply does not tell it that
    // the id is in use elsewhere.
    r = agentCall(b, QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", aView}});
    QCOMPARE(r.errorCode, QStringLiteral("tab_not_found"));
    r = agentCall(b, QStringLiteral("browser_snapshot"), {{"viewId", aView}});
    QCOMPARE(r.errorCode, QStringLiteral("tab_not_found"));
    // Every tab B can name is one of its own, which it closes, or one of the
    // user's, which it may not close.
    for (const QString &line : listed(b)) {
        const ToolResult closed = agentCall(b, QStringLiteral("browser_tabs"),
                                            {{"action", "close"}, {"viewId", line.section(QLatin1Char(' '), 0, 0)}});
        QVERIFY2(closed.ok || closed.errorCode == QLatin1String("user_tab"), qPrintable(closed.errorMessage));
    }
    // After B has closed its own tabs, just the user's are left, and each of them must still
    // refuse to be closed.
    const QStringList left = listed(b);
    QVERIFY2(!left.join('\n').contains(aView), qPrintable(left.join('\n')));
    for (const QString &line : left)
        QCOMPARE(agentCall(b, QStringLiteral("browser_tabs"),
                           {{"action", "close"}, {"viewId", line.section(QLatin1Char(' '), 0, 0)}})
                     .errorCode,
                 QStringLiteral("user_tab"));

    const QStringList mine = listed(a);
    // The title must still be "Tab of A": B's navigation, which named this view, did not load
    // /b.html into it, and B's closing round left it open.
    QVERIFY2(mine.join('\n').contains(aView + QStringLiteral(" Tab of A")), qPrintable(mine.join('\n')));
    r = agentCall(a, QStringLiteral("browser_snapshot"), {{"viewId", aView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The lock outlived B's failed attempt and is still A's to release.
    QVERIFY(agentCall(a, QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", aView}}).ok);
    QVERIFY(closeTab(aView));
}

VORLEX_TEST_MAIN(TestBrowserFiles)
#include "tst_browserfiles.moc"
