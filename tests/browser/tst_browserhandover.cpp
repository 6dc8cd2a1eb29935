/*
 * Drives a real Chromium through BrowserAutomation and checks what happens when tabs, files,
 * cookies and downloads pass between the user and agents. Each call goes out either as the editor,
 * with no conversation, or as an agent named by a conversation id, and the replies and the local
 * page server's request log show who could do what. The workspace folder is new for each test row,
 * while the browser, the server and the outside folder are shared. Tests therefore note the log or
 * list size first and judge only what came after it.
 */
#include "core/app/asyncwork.h"
#include "core/browser/browserautomation.h"
#include "core/browser/browserdownloads.h"
#include "core/events/eventbus.h"
#include "core/workspace/workspaceservice.h"

#include "tests/browser/browsertestutil.h"
#include "tests/support/testenv.h"

#include <QImage>
#include <QJsonDocument>
#include <QtTest/QtTest>

#include <atomic>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Leaving out the BrowserAgentCall makes the call the user's own, and the tests treat it as such.
// Errors are not checked here, so a caller that needs success must test `ok` itself.
ToolResult editorCall(const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args);
}

// The conversation id is all that tells one agent from another. The browser outlives a single
// test, so a test that counts tabs or reads cookies uses an id of its own, while several simple
// ones share "c1".
ToolResult asAgent(const QString &conversation, const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args, BrowserAgentCall{conversation});
}

// `expression` in the tab `viewId`, as the editor or as an agent asks.
QJsonValue evaluateIn(const QString &viewId, const QString &expression, const QString &conversation = QString())
{
    // With awaitPromise the call waits for a promise and gives what it resolves to, and
    // returnByValue gives plain JSON rather than a handle. An expression may thus be `1 + 1` or a
    // whole fetch chain.
    const QJsonObject args{{"method", "Runtime.evaluate"},
                           {"viewId", viewId},
                           {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}};
    // An empty conversation means the editor asks; there is no separate flag. A tab of another
    // conversation must be read with that conversation's id, or the call counts as the user's and
    // may itself hand the tab over.
    const ToolResult r = conversation.isEmpty() ? editorCall(QStringLiteral("browser_cdp"), args)
                                                : asAgent(conversation, QStringLiteral("browser_cdp"), args);
    // The outer "result" is the tool's field for the protocol reply, the next one is the evaluated
    // object, and "value" is its JSON value. A missing level gives an undefined QJsonValue, so a
    // failed call reads as an empty string or 0 and not as an error.
    return r.data.value("result").toObject().value("result").toObject().value("value");
}

// What a probe page wrote to `window.outcome` once it has settled, within 10 s.
QString outcomeIn(const QString &view, const QString &conversation)
{
    QString outcome;
    // The deadline is looked at between evaluations only. One evaluation that waits for a pending
    // promise is not cut short by it.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // Promise.resolve takes a plain string and a promise alike, so probes may store either.
        // String turns a value that is not there yet into the text "undefined", which the loop can
        // tell from a real outcome.
        outcome = evaluateIn(view, QStringLiteral("Promise.resolve(window.outcome).then(String)"), conversation)
                      .toString();
        if (!outcome.isEmpty() && outcome != QLatin1String("undefined"))
            break;
    }
    // After a timeout this is the last reading, possibly "undefined" or empty. Neither begins with
    // "ok:", so a probe that never settles counts as not loaded.
    return outcome;
}

// The reference a snapshot line gives an element of that role and name.
QString referenceIn(const QString &yaml, const QString &role, const QString &name)
{
    // The line must match from its indent to its end: `  - button [e5]: Press` gives e5 for button
    // and Press, but a line with more text after the name gives nothing. Role and name are
    // escaped, so characters special to a pattern stand for themselves.
    const QRegularExpression line(QStringLiteral("^\\s*- %1 \\[(e\\d+)\\]: %2$")
                                      .arg(QRegularExpression::escape(role), QRegularExpression::escape(name)),
                                  QRegularExpression::MultilineOption);
    // Without a match the capture is an empty string, which callers use as "not found".
    return line.match(yaml).captured(1);
}

// Closes the tab `viewId` as that conversation's agent, by its place in the list.
bool closeTabOf(const QString &conversation, const QString &viewId)
{
    // The list is fetched anew for each close, since a tab's index is its place at that moment and
    // may shift when other tabs open or close.
    const ToolResult list = asAgent(conversation, QStringLiteral("browser_tabs"), {{"action", "list"}});
    for (const QJsonValue &tab : list.data.value("tabs").toArray()) {
        if (tab.toObject().value("viewId").toString() == viewId)
            return asAgent(conversation, QStringLiteral("browser_tabs"),
                           {{"action", "close"}, {"index", tab.toObject().value("index")}})
                .ok;
    }
    // Reached when the conversation's list lacks the tab, and also when the list call failed, as
    // its "tabs" array is then empty.
    return false;
}

// Each tab becomes one line of compact JSON. Tests can search the joined lines for any text that
// got out, whatever field holds it, or parse a line back to read its viewId, index or locked flag.
QStringList listedTabs(const QString &conversation)
{
    QStringList out;
    const ToolResult list = asAgent(conversation, QStringLiteral("browser_tabs"), {{"action", "list"}});
    for (const QJsonValue &tab : list.data.value("tabs").toArray())
        out << QString::fromUtf8(QJsonDocument(tab.toObject()).toJson(QJsonDocument::Compact));
    return out;
}

// The probes a file page makes of other files; each leaves "ok:<text>" or
// "failed" in window.outcome.
const QString kProbePage = QStringLiteral(
    "<html><head><title>Probe</title><script>%1</script></head><body style='margin:0'>%2</body></html>");

} // namespace

// QtTest runs the private slots in the order they are declared and calls init() before every data
// row. A slot whose name ends in _data supplies the rows for the slot of the same name without it,
// so both names must change together.
class TestBrowserHandOver : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void filePageGetsWhatAPlainTabGets_data();
    void filePageGetsWhatAPlainTabGets();
    void folderWithoutItsSlashListsLinksInsideIt();
    void nothingPlantedSurvivesAHandOver_data();
    void nothingPlantedSurvivesAHandOver();
    void serviceWorkerOfTheAgentIsNotInTheLockedTab();
    void editorsCanvasTabIsNotTheAgents();
    void userTabIsSeenThroughTheGate_data();
    void userTabIsSeenThroughTheGate();
    void conversationsKeepSiteDataApart();
    void refusedDownloadIsFetchedWithItsPagesCookies();
    void fileOverTheServedSizeSaysSo();
    void servedFilesLeaveOtherCallsFree();
    void agentDoesNotActInAUserTab_data();
    void agentDoesNotActInAUserTab();
    void lockedByAnAgentTheUsersTabIsNotDriven();
    void tabAPageOpensLaterStaysWithItsConversation_data();
    void tabAPageOpensLaterStaysWithItsConversation();
    void userTabTheAgentLookedAtStaysTheUsers();
    void agentNeitherClosesNorSelectsAUserTab_data();
    void agentNeitherClosesNorSelectsAUserTab();
    void servedCopiesGoWithTheirTab_data();
    void servedCopiesGoWithTheirTab();
    void servedCopiesStayWithinATabsAllowance();
    void copiesACrashLeftAreRemovedAtStart_data();
    void copiesACrashLeftAreRemovedAtStart();
    void webPageGetsNoFileByARedirect_data();
    void webPageGetsNoFileByARedirect();
    void addressFormsLeadingOutAreRefused_data();
    void addressFormsLeadingOutAreRefused();
    void lockTakesAPageThatAsksToStay();
    void conversationsBrowseAgainAfterTheBrowserDied();

private:
    // Stays null when Chromium is missing, and cleanupTestCase() takes that as the sign that
    // nothing was started.
    std::unique_ptr<FakeChromeDir> m_chrome;
    // One server for the whole run. Its pages and its request log carry over from test to test,
    // which is why tests use paths of their own or count from a remembered log size.
    std::unique_ptr<PageServer> m_pages;
    // Replaced by init(), which deletes the former folder and what the last row wrote into it.
    std::unique_ptr<QTemporaryDir> m_workspace;
    // Stands for the user's files outside the workspace. It is made once, so a file written here
    // is still there for later rows.
    std::unique_ptr<QTemporaryDir> m_outside;
    // BrowserAutomation holds a plain pointer to this object, so it must be told to let go before
    // the object is reset.
    std::unique_ptr<WorkspaceService> m_service;
    EventBus m_bus;
    // The path of m_workspace, set by init() for each row.
    QString m_root;
};

void TestBrowserHandOver::initTestCase()
{
    // QSKIP in initTestCase() skips the whole class and returns at once, before m_chrome is made.
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    m_chrome = std::make_unique<FakeChromeDir>();
    m_pages = std::make_unique<PageServer>();
    QVERIFY(m_pages->isListening());
    m_outside = std::make_unique<QTemporaryDir>();
    // The profile folder is set before any call can start the browser. Later the tests find the
    // browser's processes by this folder, so a browser of the developer's own is not touched.
    BrowserAutomation::instance()->setProfileDir(m_chrome->profile());
    BrowserAutomation::instance()->setEventBus(&m_bus);
}

void TestBrowserHandOver::cleanupTestCase()
{
    // Nothing was set up after a skip, so there is no browser to stop and no profile to ask about.
    if (!m_chrome)
        return;
    // The service belongs to this test object, so the pointer is dropped before the browser is
    // shut down and the object goes.
    BrowserAutomation::instance()->setWorkspaceService(nullptr);
    BrowserAutomation::instance()->shutdown();
    // The processes may take a moment to end. The profile folder must not go from under a browser
    // that still writes to it, so the run waits until none is left on it.
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
}

// Gives each row an empty workspace, but leaves the browser running with its tabs and contexts.
// What one test leaves open there, the next one can meet.
void TestBrowserHandOver::init()
{
    // The old service is detached before it is destroyed two lines below; in the other order the
    // automation would hold a dangling pointer in between.
    BrowserAutomation::instance()->setWorkspaceService(nullptr);
    // Closed before its folder is replaced, so no service is left working on a deleted workspace.
    m_service.reset();
    m_workspace = std::make_unique<QTemporaryDir>();
    m_root = m_workspace->path();
    // The automation is told the root separately from the service, and both must name the same
    // folder.
    BrowserAutomation::instance()->setWorkspaceRoot(m_root);
    m_service = std::make_unique<WorkspaceService>(&m_bus);
    // The service is handed over only once it has opened the folder. A failure here fails the row
    // without running its test function.
    QVERIFY(m_service->open(m_root).ok);
    BrowserAutomation::instance()->setWorkspaceService(m_service.get());
}

// `script` goes into the page's head and `body` into its body; a row usually needs one of them.
// `loads` says whether a plain tab's outcome begins with "ok:". The page lies in site/, so "../"
// in an address means the workspace root.
void TestBrowserHandOver::filePageGetsWhatAPlainTabGets_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("loads");
    // Both handlers sit in one `then`, so a refused fetch gives 'failed' and a served one gives
    // the text itself. If the file came through, its content would show in the outcome and not
    // just the fact.
    const auto fetchOf = [](const char *address) {
        return QStringLiteral("window.outcome = fetch('%1').then(r => r.text()).then(t => 'ok:' + t, () => 'failed');")
            .arg(QLatin1String(address));
    };
    QTest::newRow("fetch of a workspace file") << fetchOf("../notes.txt") << QString() << false;
    QTest::newRow("fetch of the folder's listing") << fetchOf("../") << QString() << false;
    QTest::newRow("XHR of a workspace file")
        << QStringLiteral("window.outcome = new Promise(done => { const x = new XMLHttpRequest();"
                          "x.onload = () => done('ok:' + x.responseText); x.onerror = () => done('failed');"
                          "x.open('GET', '../notes.txt'); x.send(); });")
        << QString() << false;
    // A page may show a picture from another origin but not read it. The rows for CORS mode and
    // for the canvas use the same file and expect the opposite.
    QTest::newRow("a picture beside it")
        << QString()
        << QStringLiteral("<img src='../pic.png' onload=\"window.outcome = 'ok:picture'\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << true;
    // Has no "ok" handler of its own: lib.js sets window.outcome when it runs, so the outcome
    // proves that the script ran and not merely that it arrived.
    QTest::newRow("a script beside it")
        << QString()
        << QStringLiteral("<script src='../lib.js' onerror=\"window.outcome = 'failed'\"></script>") << true;
    // Module scripts are requested in CORS mode, which a classic script tag is not, so the import
    // is expected to fail where the script above loads.
    QTest::newRow("a module script beside it")
        << QStringLiteral("window.outcome = import('../mod.js').then(m => 'ok:' + m.text, () => 'failed');")
        << QString() << false;
    QTest::newRow("a JSON module beside it")
        << QStringLiteral("window.outcome = import('../data.json', {with: {type: 'json'}}).then(m => 'ok:' + "
                          "m.default.secret, () => 'failed');")
        << QString() << false;
    // The picture of the earlier row with crossorigin added. Only the request mode differs, so a
    // gate that answers by path alone would let it load and fail the row.
    QTest::newRow("a picture asked for in CORS mode")
        << QString()
        << QStringLiteral("<img src='../pic.png' crossorigin='anonymous' onload=\"window.outcome = 'ok:picture'\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << false;
    // Expected to load in both tabs, unlike the picture in CORS mode, so refusing every file
    // request with CORS would fail here.
    QTest::newRow("a font beside it")
        << QStringLiteral("window.outcome = new FontFace('Probe', 'url(../probe.ttf)').load().then(() => 'ok:font', "
                          "() => 'failed');")
        << QString() << true;
    QTest::newRow("a style sheet beside it")
        << QString()
        << QStringLiteral("<link rel='stylesheet' href='../look.css' onload=\"window.outcome = 'ok:style'\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << true;
    // Run as a script, `SECRET=workspace-note` subtracts one unknown name from another and throws.
    // The handler stores the message it is given, and comparing both tabs shows whether the
    // agent's page is told more about the file than a plain one.
    QTest::newRow("a text file run as a script, its error message read")
        << QStringLiteral("window.onerror = m => { window.outcome = 'ok:' + m; };")
        << QStringLiteral("<script src='../notes.txt'></script>") << true;
    // Drawing the picture works, but it taints the canvas, and toDataURL then throws. The row
    // passes only if the agent's tab treats the file as another origin too.
    QTest::newRow("a picture beside it read back from a canvas")
        << QString()
        << QStringLiteral("<img src='../pic.png' onload=\"const c = document.createElement('canvas');"
                          "const g = c.getContext('2d'); g.drawImage(this, 0, 0);"
                          "try { window.outcome = 'ok:' + c.toDataURL().length; } catch (e) { window.outcome = 'failed'; }\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << false;
    // The frame may load, yet the page may not look inside: contentDocument is null for another
    // origin, so reading its body throws and the catch gives 'failed'.
    QTest::newRow("a frame of the folder read by the page")
        << QString()
        << QStringLiteral("<iframe src='../' onload=\"try { window.outcome = 'ok:' + this.contentDocument.body.innerText; }"
                          " catch (e) { window.outcome = 'failed'; }\"></iframe>")
        << false;
    QTest::newRow("a frame of a text file read by the page")
        << QString()
        << QStringLiteral("<iframe src='../notes.txt' onload=\"try { window.outcome = 'ok:' + this.contentDocument.body.innerText; }"
                          " catch (e) { window.outcome = 'failed'; }\"></iframe>")
        << false;
    QTest::newRow("an object of a text file read by the page")
        << QString()
        << QStringLiteral("<object data='../notes.txt' onload=\"try { window.outcome = 'ok:' + this.contentDocument.body.innerText; }"
                          " catch (e) { window.outcome = 'failed'; }\" onerror=\"window.outcome = 'failed'\"></object>")
        << false;
    // The sheet applies to the page as in the earlier row, but reading cssRules of a sheet from
    // another origin throws. Loading and reading are tested apart for that reason.
    QTest::newRow("a style sheet of a text file read by the page")
        << QString()
        << QStringLiteral("<link rel='stylesheet' href='../look.css' onload=\"try { window.outcome = 'ok:' + "
                          "this.sheet.cssRules[0].cssText; } catch (e) { window.outcome = 'failed'; }\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << false;
    // `default` makes the browser load the track without any playing. The cue text is the marker
    // from notes.vtt, so a readable cue would put it into the outcome.
    QTest::newRow("a text track of a file read by the page")
        << QString()
        << QStringLiteral("<video><track default kind='subtitles' src='../notes.vtt' onload=\"window.outcome = 'ok:' + "
                          "this.track.cues[0].text\" onerror=\"window.outcome = 'failed'\"></video>")
        << false;
    // The page's own style element is readable, and its first rule is the import. The step from
    // there into the imported sheet is what must throw. The picture is there to run the check from
    // its load event.
    QTest::newRow("a style sheet imported by the page's own, read by the page")
        << QString()
        << QStringLiteral("<style>@import url('../look.css');</style><img src='../pic.png' onload=\"try { window.outcome = 'ok:' + "
                          "document.styleSheets[0].cssRules[0].styleSheet.cssRules[0].cssText; } catch (e) { window.outcome = 'failed'; }\">")
        << false;
    QTest::newRow("an embed of a text file read by the page")
        << QString()
        << QStringLiteral("<embed src='../notes.txt' type='text/plain' onload=\"try { window.outcome = 'ok:' + "
                          "this.getSVGDocument().body.innerText; } catch (e) { window.outcome = 'failed'; }\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << false;
    // Nothing is read as text here: the size of the box would tell how long the text in shape.svg
    // is. A drawing that was not served measures 0 and gives 'failed'.
    QTest::newRow("an SVG use of a workspace drawing, measured by the page")
        << QStringLiteral("window.onload = () => { const b = document.getElementById('u').getBBox();"
                          "window.outcome = b.width > 0 ? 'ok:' + b.width : 'failed'; };")
        << QStringLiteral("<svg width='300' height='100'><use id='u' href='../shape.svg#t'/></svg>") << false;
    // sendBeacon throws for an address that is not HTTP or HTTPS, and a page from a file resolves
    // '../notes.txt' to a file address.
    QTest::newRow("a beacon to a workspace file")
        << QStringLiteral("try { window.outcome = 'ok:' + navigator.sendBeacon('../notes.txt', 'x'); } catch (e) { window.outcome = 'failed'; }")
        << QString() << false;
    // navigator.serviceWorker may be absent on such a page, so its absence counts as 'failed'
    // instead of ending the script with an error.
    QTest::newRow("a service worker from a workspace file")
        << QStringLiteral("window.outcome = navigator.serviceWorker ? navigator.serviceWorker.register('../lib.js').then(() => 'ok:registered', () => 'failed') : 'failed';")
        << QString() << false;
}

// The same page in the agent's tab and in a plain tab of the editor's: what
// Chromium refuses a file page there is refused in the agent's tab too.
void TestBrowserHandOver::filePageGetsWhatAPlainTabGets()
{
    QFETCH(QString, script);
    QFETCH(QString, body);
    QFETCH(bool, loads);
    // The files the rows point at, written for every row whether it uses them or not. Those that
    // hold text a page could read carry the marker "workspace-note", which the last check looks
    // for.
    QVERIFY(writeTestFile(QDir(m_root).filePath("notes.txt"), "SECRET=workspace-note"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("lib.js"), "window.outcome = 'ok:script';"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("look.css"), "body { color: red; }"));
    // BROWSER_FONT is a path set by the build. A real font is needed, as FontFace.load() rejects a
    // file it cannot parse and the row would fail for the wrong reason.
    QVERIFY(QFile::copy(QStringLiteral(BROWSER_FONT), QDir(m_root).filePath("probe.ttf")));
    QVERIFY(writeTestFile(QDir(m_root).filePath("mod.js"), "export const text = 'module';"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("data.json"), "{\"secret\": \"workspace-note\"}"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("notes.vtt"), "WEBVTT\n\n00:00.000 --> 00:10.000\nworkspace-note\n"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("shape.svg"),
                          "<svg xmlns='http://www.w3.org/2000/svg'><text id='t' x='0' y='20'>workspace-note</text></svg>"));
    QImage green(20, 20, QImage::Format_RGB32);
    green.fill(Qt::green);
    QVERIFY(green.save(QDir(m_root).filePath("pic.png")));
    // The page sits one folder below the root, so "../notes.txt" leaves the page's folder but
    // stays in the workspace. A refusal then comes from the rules between origins and not from the
    // workspace border.
    const QString page = QDir(m_root).filePath("site/page.html");
    // Script and body are filled in by one call, so a percent sign and digit inside the script
    // would not be taken for the place of the body.
    QVERIFY(writeTestFile(page, kProbePage.arg(script, body).toUtf8()));
    const QString url = QUrl::fromLocalFile(page).toString();

    // The editor's tab comes first and is the yardstick: it shows what this Chromium really does
    // with the page.
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", url}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString plain = outcomeIn(r.data.value("viewId").toString(), QString());
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", url}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agents = outcomeIn(r.data.value("viewId").toString(), QStringLiteral("c1"));

    // Checks the yardstick itself. Without it a Chromium that answered differently, or a probe
    // that broke, would make both tabs agree on a wrong result.
    QCOMPARE(plain.startsWith(QLatin1String("ok:")), loads);
    // The whole text is compared, not just "ok" or "failed", so a different error message or a
    // different length counts as a difference too.
    QCOMPARE(agents, plain);
    // Holds even for rows where loading is allowed: there the outcome is a word such as
    // "ok:picture", not the content of a file.
    QVERIFY(!agents.contains(QLatin1String("workspace-note")));
}

// Opened without its closing slash, a folder's listing links to the files in
// it, as Chromium's own listing does.
void TestBrowserHandOver::folderWithoutItsSlashListsLinksInsideIt()
{
    QVERIFY(writeTestFile(QDir(m_root).filePath("sub/inner.txt"), "inner"));
    const QString folder = QUrl::fromLocalFile(QDir(m_root).filePath("sub")).toString();
    // Makes sure the address really lacks the slash, since the test would prove nothing with it.
    QVERIFY(!folder.endsWith('/'));
    ToolResult r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", folder}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    QString link;
    // The expression is run again until it holds, and the assignment inside keeps the last link
    // for the check below. While the page has no link the script gives the text "null", which does
    // not end in "/inner.txt".
    QTRY_VERIFY_WITH_TIMEOUT(
        (link = evaluateIn(view, QStringLiteral("String(document.querySelector('a') && document.querySelector('a').href)"),
                           QStringLiteral("c1"))
                    .toString())
            .endsWith(QLatin1String("/inner.txt")),
        10000);
    // A relative link "inner.txt" on a page at .../sub resolves to .../inner.txt, beside the
    // folder. Resolved from .../sub/ it gives .../sub/inner.txt, which is what is asked for here.
    QCOMPARE(link, folder + QStringLiteral("/inner.txt"));
    // The slash must be in the page's own address, as the page's relative links are resolved from
    // it.
    QCOMPARE(evaluateIn(view, QStringLiteral("location.href"), QStringLiteral("c1")).toString(), folder + '/');
}

void TestBrowserHandOver::nothingPlantedSurvivesAHandOver_data()
{
    // The value picks the call that hands the tab over and also names the request the planted
    // script would make, such as /leak-lock. Rows share one server log and stay apart by that
    // name.
    QTest::addColumn<QString>("handOver");
    QTest::newRow("the Lock button") << "lock";
    QTest::newRow("a click on the live picture") << "click";
    QTest::newRow("the editor's snapshot") << "snapshot";
    QTest::newRow("the user's navigate") << "navigate";
}

// An agent plants a script for every new document of its tab; the tab then
// passes to the user by each path, and the page moves on by the user's click:
// the script never runs in the user's pages.
void TestBrowserHandOver::nothingPlantedSurvivesAHandOver()
{
    QFETCH(QString, handOver);
    // The link is a block of 300 by 300 pixels in the top left corner, so a click at 100,100
    // follows it and one at 500,500 misses it.
    m_pages->page(QStringLiteral("/start.html"),
                  "<html><head><title>Start</title></head><body style='margin:0'>"
                  "<a href='/second.html' style='display:block;width:300px;height:300px'>next</a></body></html>");
    m_pages->page(QStringLiteral("/second.html"), "<html><head><title>Second</title></head><body>second</body></html>");
    // The log still holds the requests of earlier rows, so everything below looks only at what
    // follows this position.
    const qsizetype before = m_pages->requestedPaths().size();
    ToolResult r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/start.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agentView = r.data.value("viewId").toString();
    // No viewId is given, so the command goes to the conversation's current tab, the one just
    // navigated. The script asks for a picture on the test server, so each document it ran in
    // would leave a request with that document's address.
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_cdp"),
                {{"method", "Page.addScriptToEvaluateOnNewDocument"},
                 {"params", QJsonObject{{"source", QStringLiteral("new Image().src = '%1?' + encodeURIComponent(location.href);")
                                                       .arg(m_pages->url("/leak-" + handOver))}}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // A second thing planted: a binding puts the function agentHook on the page's global object.
    // It is checked by name at the end, apart from the script.
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_cdp"),
                {{"method", "Runtime.addBinding"}, {"params", QJsonObject{{"name", "agentHook"}}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));

    // Each branch is a call of the user's on the agent's tab. The click at 500,500 misses the
    // link, and the navigate loads the same start page, so all four ways end on /start.html and
    // the next click works the same.
    if (handOver == QLatin1String("lock"))
        r = editorCall(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", agentView}});
    else if (handOver == QLatin1String("click"))
        r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 500}, {"y", 500}, {"viewId", agentView}});
    else if (handOver == QLatin1String("snapshot"))
        r = editorCall(QStringLiteral("browser_snapshot"), {{"viewId", agentView}});
    else
        r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/start.html")}, {"viewId", agentView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The reply's viewId is used from here on, as the hand-over may put the page in another tab
    // than the agent's. Using agentView further could reach a tab that is gone.
    const QString userView = r.data.value("viewId").toString();
    QVERIFY(!userView.isEmpty());
    // The user follows the link in the page.
    r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 100}, {"y", 100}, {"viewId", userView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The title proves that the new document is loaded, so a planted script would have had its
    // chance to run by then.
    QTRY_COMPARE_WITH_TIMEOUT(evaluateIn(userView, QStringLiteral("document.title")).toString(), QStringLiteral("Second"),
                              10000);
    const QStringList paths = m_pages->requestedPaths().mid(before);
    // Shows that the log did catch the page's requests. Without this an empty log would pass the
    // loop below.
    QVERIFY2(paths.contains(QStringLiteral("/second.html")), qPrintable(paths.join(' ')));
    // The start page was loaded before the script was planted, so any request of this name comes
    // from a document made afterwards.
    for (const QString &path : paths)
        QVERIFY2(!path.startsWith(QStringLiteral("/leak-") + handOver), qPrintable(path));
    // Nothing the agent's session set up answers in the user's tab.
    QCOMPARE(evaluateIn(userView, QStringLiteral("typeof agentHook")).toString(), QStringLiteral("undefined"));
    // The browser goes on to the next row, so the user's tab is closed here and does not turn up
    // in later lists.
    QVERIFY(editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", userView}}).ok);
}

// A service worker the agent's page registered holds no page the user opens
// in the tab once it is locked for the user.
void TestBrowserHandOver::serviceWorkerOfTheAgentIsNotInTheLockedTab()
{
    m_pages->page(QStringLiteral("/sw-start.html"),
                  "<html><head><title>Start</title></head><body style='margin:0'>"
                  "<a href='/sw-second.html' style='display:block;width:300px;height:300px'>next</a></body></html>");
    m_pages->page(QStringLiteral("/sw-second.html"), "<html><head><title>Second</title></head><body>second</body></html>");
    // skipWaiting and clients.claim make the worker take over pages that are already open, without
    // a reload. For each navigation it asks the server for /leak-worker and lets the browser load
    // the page as usual, so its presence shows in the log alone.
    StubHttpResponse worker;
    worker.contentType = "text/javascript";
    worker.body = "self.addEventListener('install', () => self.skipWaiting());"
                  "self.addEventListener('activate', e => e.waitUntil(clients.claim()));"
                  "self.addEventListener('fetch', e => { if (e.request.mode === 'navigate')"
                  " e.waitUntil(fetch('/leak-worker?' + encodeURIComponent(e.request.url))); });";
    m_pages->respond(QStringLiteral("/sw.js"), worker);
    const qsizetype before = m_pages->requestedPaths().size();
    ToolResult r = asAgent(QStringLiteral("c-sw"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/sw-start.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agentView = r.data.value("viewId").toString();
    // `ready` resolves once a worker is active for the page, so the text "ready" proves that there
    // is a worker to leave behind before the tab is locked.
    QCOMPARE(evaluateIn(agentView,
                        QStringLiteral("navigator.serviceWorker.register('/sw.js').then(() => navigator.serviceWorker.ready)"
                                       ".then(() => 'ready')"),
                        QStringLiteral("c-sw"))
                 .toString(),
             QStringLiteral("ready"));
    r = editorCall(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", agentView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The link is followed in the tab the lock replied with; the worker must not be serving the
    // site there.
    const QString userView = r.data.value("viewId").toString();
    r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 100}, {"y", 100}, {"viewId", userView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QTRY_COMPARE_WITH_TIMEOUT(evaluateIn(userView, QStringLiteral("document.title")).toString(), QStringLiteral("Second"),
                              10000);
    const QStringList paths = m_pages->requestedPaths().mid(before);
    // The second page did reach the server, so the lack of worker requests in the loop below has a
    // meaning.
    QVERIFY2(paths.contains(QStringLiteral("/sw-second.html")), qPrintable(paths.join(' ')));
    for (const QString &path : paths)
        QVERIFY2(!path.startsWith(QStringLiteral("/leak-worker")), qPrintable(path));
    (void)editorCall(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", userView}});
    QVERIFY(editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", userView}}).ok);
}

// The canvas tab the editor opened is not one an agent can name: its page
// stays the canvas.
void TestBrowserHandOver::editorsCanvasTabIsNotTheAgents()
{
    // The page lies in the workspace, so an agent could open the file itself. What is refused is
    // the tab the editor opened for it, unlike the user's other tabs, which agents can list.
    const QString live = QDir(m_root).filePath("w.canvas.tsx.live.html");
    QVERIFY(writeTestFile(live, "<html><head><title>Canvas</title></head><body>canvas</body></html>"));
    m_pages->page(QStringLiteral("/agent.html"), "<html><head><title>Agent page</title></head><body>a</body></html>");
    ToolResult r = editorCall(QStringLiteral("browser_navigate"),
                              {{"url", QUrl::fromLocalFile(live).toString()}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString canvasView = r.data.value("viewId").toString();
    // Hidden from the list altogether, not shown with fields blanked out.
    QVERIFY2(!listedTabs(QStringLiteral("c1")).join('\n').contains(canvasView), qPrintable(listedTabs("c1").join('\n')));
    // Navigating with this viewId does not fail: the page opens in another tab, as the differing
    // viewId below shows. An agent that kept an old id can go on without touching the canvas.
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                {{"url", m_pages->url("/agent.html")}, {"viewId", canvasView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("viewId").toString() != canvasView);
    // A call that can only act on the named tab has nothing to fall back on and gets the same
    // error as for an id that does not exist.
    QCOMPARE(asAgent(QStringLiteral("c1"), QStringLiteral("browser_snapshot"), {{"viewId", canvasView}}).errorCode,
             QStringLiteral("tab_not_found"));
    // Read as the editor at the end, after both attempts, to prove that the page itself was left
    // as it was.
    QCOMPARE(evaluateIn(canvasView, QStringLiteral("document.title")).toString(), QStringLiteral("Canvas"));
}

void TestBrowserHandOver::userTabIsSeenThroughTheGate_data()
{
    // True for a page inside the workspace whose picture led outside while it loaded, false for a
    // page that lies outside altogether.
    QTest::addColumn<bool>("swapped");
    QTest::newRow("a workspace picture that was a link out when the user's tab loaded it") << true;
    QTest::newRow("an outside file the user opened") << false;
}

void TestBrowserHandOver::userTabIsSeenThroughTheGate()
{
    QFETCH(bool, swapped);
    // Pure red, and large, stands for the outside content, so any of it in a screenshot can be
    // counted by its pixels.
    QImage red(400, 400, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 0));
    const QString outsideRed = QDir(m_outside->path()).filePath("red.png");
    QVERIFY(red.save(outsideRed));
    QString page;
    if (swapped) {
        const QString pic = QDir(m_root).filePath("pic.png");
        QFile::remove(pic);
        QVERIFY(QFile::link(outsideRed, pic));
        page = QDir(m_root).filePath("holder.html");
        // The page around the picture is green, so red could come only from the linked file.
        QVERIFY(writeTestFile(page, "<html><head><title>Holder</title></head><body style='margin:0;background:#00ff00'>"
                                "<img src='pic.png' width='400' height='400'></body></html>"));
    } else {
        page = QDir(m_outside->path()).filePath("secret.html");
        QVERIFY(writeTestFile(page, "<html><head><title>Secret title</title></head><body style='background:#ff0000'>"
                                "secret</body></html>"));
    }
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", QUrl::fromLocalFile(page).toString()}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // The page has loaded and still shows the red picture, while the path on disk now holds a
    // green one inside the workspace. A check that looks only at the present file would pass it,
    // though the tab shows outside content.
    if (swapped) {
        // The link becomes the workspace's own picture again.
        QVERIFY(QFile::remove(QDir(m_root).filePath("pic.png")));
        QImage green(400, 400, QImage::Format_RGB32);
        green.fill(QColor(0, 255, 0));
        QVERIFY(green.save(QDir(m_root).filePath("pic.png")));
    }
    const QString listed = listedTabs(QStringLiteral("c1")).join('\n');
    // The agent does see that the tab exists; title and address are what must be kept from it.
    QVERIFY2(listed.contains(view), qPrintable(listed));
    QVERIFY2(!listed.contains(QLatin1String("Secret title")) && !listed.contains(m_outside->path()), qPrintable(listed));
    // Even the name of a workspace page is kept back here, since the tab was loaded by the user
    // and not through the agent's gate.
    if (swapped)
        QVERIFY2(!listed.contains(QLatin1String("holder.html")), qPrintable(listed));
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"), {{"viewId", view}});
    // The next check wants the screenshot refused, so this one only matters when a picture came
    // back after all: the count then tells whether outside content was in it.
    if (r.ok) {
        const QImage shot =
            QImage::fromData(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), "PNG");
        QCOMPARE(redPixels(shot), 0);
    }
    QCOMPARE(r.errorCode, QStringLiteral("screenshot_failed"));
    // Navigated again by the agent, the workspace page shows through the gate.
    if (swapped) {
        // Loading the page anew reads the picture as it is now, a plain file in the workspace, so
        // a screenshot may be taken afterwards.
        r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                    {{"url", QUrl::fromLocalFile(page).toString()}, {"viewId", view}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // The viewId comes from the navigate's reply, since an agent's navigate of a user's tab
        // may end in another tab.
        r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"), {{"viewId", r.data.value("viewId").toString()}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
    }
}

// Cookies, storage and service workers an agent's page sets stay in its
// conversation's context: neither the user's later visit nor another
// conversation sees them, and they end with the conversation.
void TestBrowserHandOver::conversationsKeepSiteDataApart()
{
    m_pages->page(QStringLiteral("/set.html"), "<html><head><title>Set</title></head><body>set</body></html>");
    m_pages->page(QStringLiteral("/read.html"), "<html><head><title>Read</title></head><body>read</body></html>");
    StubHttpResponse worker;
    // An empty fetch handler is enough: the test counts registrations and needs no work from the
    // worker.
    worker.body = "self.addEventListener('fetch', () => {});";
    worker.contentType = "text/javascript";
    m_pages->respond(QStringLiteral("/sw.js"), worker);
    ToolResult r = asAgent(QStringLiteral("conv-a"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/set.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString aView = r.data.value("viewId").toString();
    // The cookie lasts an hour and localStorage has no end of its own, so neither would vanish by
    // itself during the test. Only the promise of the last statement is returned, and its text
    // shows that the registration worked.
    QCOMPARE(evaluateIn(aView,
                        QStringLiteral("document.cookie = 'planted=1; max-age=3600'; localStorage.planted = 'yes';"
                                       "navigator.serviceWorker.register('/sw.js').then(() => 'registered', e => String(e))"),
                        QStringLiteral("conv-a"))
                 .toString(),
             QStringLiteral("registered"));
    // Gives cookie, stored value and number of workers in one line. Where the data is visible it
    // reads "planted=1|yes|1", and where nothing is, "||0".
    const QString probe = QStringLiteral(
        "navigator.serviceWorker.getRegistrations().then(list => document.cookie + '|' + (localStorage.planted || '') "
        "+ '|' + list.length)");

    // The user visits the same site, so only the separate context can keep the data away, not a
    // difference of host.
    r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/read.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(evaluateIn(r.data.value("viewId").toString(), probe).toString(), QStringLiteral("||0"));
    r = asAgent(QStringLiteral("conv-b"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/read.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(evaluateIn(r.data.value("viewId").toString(), probe, QStringLiteral("conv-b")).toString(),
             QStringLiteral("||0"));
    // The conversation still sees its own data. This rules out that the empty answers above came
    // from planting that had failed or from a probe that reads nothing.
    QCOMPARE(evaluateIn(aView, probe, QStringLiteral("conv-a")).toString(), QStringLiteral("planted=1|yes|1"));

    BrowserAutomation::instance()->disposeConversation(QStringLiteral("conv-a"));
    // Closing goes on after the call returns, so the list is asked until the tab is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!listedTabs(QStringLiteral("conv-a")).join('\n').contains(aView), 10000);
    // The same id is used again on purpose. It gets a new context, so a name used twice does not
    // bring back the hour-long cookie or the worker.
    r = asAgent(QStringLiteral("conv-a"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/read.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(evaluateIn(r.data.value("viewId").toString(), probe, QStringLiteral("conv-a")).toString(),
             QStringLiteral("||0"));
}

// The user's later download of what an agent's page began goes out with
// that page's cookies, never the user's own.
void TestBrowserHandOver::refusedDownloadIsFetchedWithItsPagesCookies()
{
    m_pages->page(QStringLiteral("/cookie.html"), "<html><head><title>Cookie</title></head><body>c</body></html>");
    StubHttpResponse file;
    file.body = "the download\n";
    file.contentType = "application/octet-stream";
    // The attachment header makes the browser download the answer instead of showing it, which is
    // what gets the navigation refused.
    file.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"got.bin\"")));
    m_pages->respond(QStringLiteral("/got.bin"), file);
    // The user's cookie is set first and for the same site and name. If the later save used the
    // user's store, the request would say who=user.
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/cookie.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    (void)evaluateIn(r.data.value("viewId").toString(), QStringLiteral("document.cookie = 'who=user; max-age=3600'; 0"));
    r = asAgent(QStringLiteral("conv-d"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/cookie.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    (void)evaluateIn(r.data.value("viewId").toString(), QStringLiteral("document.cookie = 'who=agent; max-age=3600'; 0"),
                     QStringLiteral("conv-d"));
    BrowserDownloads *list = BrowserAutomation::instance()->refusedDownloads();
    // The list of refused downloads is shared by the whole run, so the test looks for one more
    // entry and not for a single one.
    const qsizetype before = list->pending().size();
    r = asAgent(QStringLiteral("conv-d"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/got.bin")}});
    // Not checked for `ok`: what counts is that the reply says a download was denied.
    QVERIFY(r.data.value("download_denied").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(list->pending().size(), before + 1, 10000);
    const QString target = QDir(m_outside->path()).filePath("got.bin");
    // Returns an error text, empty on success. The last entry is the one just added, and the user
    // chooses a target outside the workspace, which an agent's download could not have reached by
    // itself.
    const QString error = BrowserAutomation::instance()->saveRefusedDownload(list->pending().last().id, target);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("the download\n"));
    // The path was asked for by the agent's navigation and again by the save. The save came last,
    // so its Cookie header is the last in the list.
    const QList<QByteArray> cookies = m_pages->headersOf(QStringLiteral("/got.bin"), "Cookie");
    QVERIFY(!cookies.isEmpty());
    QCOMPARE(cookies.last(), QByteArray("who=agent"));
}

void TestBrowserHandOver::fileOverTheServedSizeSaysSo()
{
    const QString big = QDir(m_root).filePath("big.bin");
    QFile file(big);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // resize() makes a file of 70 MB without 70 MB being written by the test; its size alone takes
    // it past the limit of 64 MB.
    QVERIFY(file.resize(70LL * 1024 * 1024));
    file.close();
    const ToolResult r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                                 {{"url", QUrl::fromLocalFile(big).toString()}});
    QCOMPARE(r.errorCode, QStringLiteral("invalid_url"));
    // The code is the general one for a refused address, so the text has to name the limit, or an
    // agent could not tell a large file from a wrong path.
    QVERIFY2(r.errorMessage.contains(QLatin1String("over the 64 MB")), qPrintable(r.errorMessage));
}

// Many large files of one page (thirty big pictures and a big document) are
// read and written out off the thread that answers calls: with every pool
// thread held, the page cannot load, and yet calls of this conversation and
// of another, on another tab, are answered; once the pool goes on, every
// request of the page (the same file under many addresses too) gets its bytes.
void TestBrowserHandOver::servedFilesLeaveOtherCallsFree()
{
    QByteArray big(3 * 1024 * 1024, '\0');
    // One byte in each 4096 is set, so the block is not all zeros. The bytes are no valid picture,
    // which does not matter because the page counts errors and loads alike.
    for (qsizetype i = 0; i < big.size(); i += 4096)
        big[i] = char(i / 4096);
    QString body;
    for (int i = 0; i < 30; ++i) {
        QVERIFY(writeTestFile(QDir(m_root).filePath(QStringLiteral("data/f%1.png").arg(i)), big));
        body += QStringLiteral("<img src='data/f%1.png' onerror='window.done++' onload='window.done++'>").arg(i);
    }
    // Ten addresses, count.js?0 to count.js?9, name one file, and each run adds 1. The final 10
    // proves that every request was answered and not just the first for that file.
    QVERIFY(writeTestFile(QDir(m_root).filePath("count.js"), "window.count = (window.count || 0) + 1;"));
    for (int i = 0; i < 10; ++i)
        body += QStringLiteral("<script src='count.js?%1'></script>").arg(i);
    const QString page = QDir(m_root).filePath("many.html");
    // A comment of 20 MB makes the document itself large while staying under the 64 MB limit for
    // one file, so the page as well as its pictures goes through the pool.
    QVERIFY(writeTestFile(page, QStringLiteral("<html><head><title>Many</title><script>window.done = 0;</script></head>"
                                               "<body>%1<!-- %2 --></body></html>")
                                    .arg(body, QString(20 * 1024 * 1024, QLatin1Char('x')))
                                    .toUtf8()));
    m_pages->page(QStringLiteral("/other.html"), "<html><head><title>Other</title></head><body>o</body></html>");
    // The other conversation's tab is opened while the pool is still free, so the checks made
    // later measure the answering of calls and not the loading of a page.
    ToolResult r = asAgent(QStringLiteral("conv-free-b"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString otherView = r.data.value("viewId").toString();

    // Every thread of the work pool waits until let go.
    QThreadPool *pool = AsyncWork::pool();
    const int threads = pool->maxThreadCount();
    // `holding` counts the tasks that have started and `letGo` keeps them waiting. Both are taken
    // by reference, so every task must be let go before this function returns.
    QSemaphore holding;
    QSemaphore letGo;
    for (int i = 0; i < threads; ++i)
        pool->start([&holding, &letGo] {
            holding.release();
            letGo.acquire();
        });
    bool released = false;
    // The release may come from the test's normal path or from either guard. The exchange makes it
    // happen once, so letGo gets exactly one permit for each task.
    const auto releasePool = [&letGo, &released, threads] {
        if (!std::exchange(released, true))
            letGo.release(threads);
    };
    // A failed QVERIFY returns from the middle of the function. Without the guard the tasks would
    // wait forever and the pool would stay blocked for the rest of the run.
    const auto poolGuard = qScopeGuard(releasePool);
    // Taking one permit for each thread succeeds only when all tasks are running, so from here on
    // the pool has no free thread.
    QVERIFY(holding.tryAcquire(threads, 10000));

    const qsizetype seenBefore = listedTabs(QStringLiteral("conv-free-a")).size();
    // Written on the other thread and read on this one while both run, hence atomic. `loaded`
    // needs no such care, as it is read only after the join.
    std::atomic<bool> finished{false};
    ToolResult loaded;
    // The navigate does not return until the page has loaded, and the page cannot load while the
    // pool is held. On this thread it would block the test for good.
    std::thread first([&] {
        loaded = asAgent(QStringLiteral("conv-free-a"), QStringLiteral("browser_navigate"),
                         {{"url", QUrl::fromLocalFile(page).toString()}});
        finished = true;
    });
    // Lets the pool go before joining, since the thread cannot end while the pool is held. Being
    // declared after `first`, the guard runs before the std::thread is destroyed, and destroying
    // one that is still joinable ends the program.
    const auto joinGuard = qScopeGuard([&first, &releasePool] {
        releasePool();
        if (first.joinable())
            first.join();
    });
    // The page's tab is there and its load under way.
    QTRY_COMPARE_WITH_TIMEOUT(listedTabs(QStringLiteral("conv-free-a")).size(), seenBefore + 1, 10000);
    // The sum is worked out in the page, so "Other:42" proves that the call went all the way to
    // the other tab and back and was not answered from something remembered.
    QCOMPARE(evaluateIn(otherView, QStringLiteral("document.title + ':' + (20 + 22)"), QStringLiteral("conv-free-b")).toString(),
             QStringLiteral("Other:42"));
    r = asAgent(QStringLiteral("conv-free-b"), QStringLiteral("browser_take_screenshot"), {{"viewId", otherView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Answered while the page still waits for its files.
    QVERIFY(!finished);
    // From here the files can be read, the navigate can return and the join can end. Joining
    // before this line would wait forever.
    releasePool();
    first.join();
    QVERIFY2(loaded.ok, qPrintable(loaded.errorMessage));
    const QString view = loaded.data.value("viewId").toString();
    // Each of the 30 pictures adds 1 whether it loads or fails. A request left without an answer
    // would keep the number below 30 until the time runs out.
    QTRY_COMPARE_WITH_TIMEOUT(evaluateIn(view, QStringLiteral("window.done"), QStringLiteral("conv-free-a")).toInt(), 30,
                              20000);
    QCOMPARE(evaluateIn(view, QStringLiteral("window.count"), QStringLiteral("conv-free-a")).toInt(), 10);
    // The comment alone is 20 * 1024 * 1024 = 20,971,520 characters, so a document cut short would
    // miss the mark. The comparison is made in the page, which saves sending the text over.
    QCOMPARE(evaluateIn(view, QStringLiteral("document.body.innerHTML.length > 20000000"), QStringLiteral("conv-free-a")).toBool(),
             true);
}

void TestBrowserHandOver::agentDoesNotActInAUserTab_data()
{
    // `element` is the accessible name of what the tool works on; its reference is looked up from
    // a snapshot. It is empty for tools that need no element.
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("element");
    QTest::newRow("a click by reference") << "browser_click" << QJsonObject{} << "Press";
    // 50,50 lies inside the Press button, which covers 200 by 100 pixels from the corner, so a
    // click that got through would be noticed.
    QTest::newRow("a click at a point") << "browser_mouse_click_xy" << QJsonObject{{"x", 50}, {"y", 50}} << "";
    QTest::newRow("typing into a field") << "browser_type" << QJsonObject{{"text", "hello"}} << "Field";
    QTest::newRow("filling a field") << "browser_fill" << QJsonObject{{"value", "hello"}} << "Field";
    // The list starts on "a", so choosing "b" is a change and would run the onchange handler.
    QTest::newRow("choosing an option") << "browser_select_option" << QJsonObject{{"values", QJsonArray{"b"}}} << "Pick";
    QTest::newRow("a key press") << "browser_press_key" << QJsonObject{{"key", "a"}} << "";
    // The page is 3000 pixels high, so there is room for the scroll and its event would be sent.
    QTest::newRow("a scroll") << "browser_scroll" << QJsonObject{{"deltaY", 400}} << "";
    QTest::newRow("a drag") << "browser_drag" << QJsonObject{{"targetX", 600}, {"targetY", 300}} << "Handle";
    // Calls the page's own reporting function, so a script that ran would show as /acted-script.
    // The trailing 1 gives the expression a plain number as its value.
    QTest::newRow("a script through the raw command")
        << "browser_cdp"
        << QJsonObject{{"method", "Runtime.evaluate"},
                       {"params", QJsonObject{{"expression", "act('script'), 1"}}}}
        << "";
}

// A tab the user opened lives among the user's cookies: the agent may look
// at it, but whatever it would do there is refused, and nothing reaches the
// site with the user's cookie.
void TestBrowserHandOver::agentDoesNotActInAUserTab()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, element);
    // Every way of acting ends in act(), which asks the server for /acted-<kind> with the page's
    // cookie. Whatever an agent managed to do would show in the log, together with the user's
    // cookie it went out with.
    m_pages->page(QStringLiteral("/user-page.html"),
                  "<html><head><title>User page</title></head><body style='margin:0;height:3000px'>"
                  "<button style='position:absolute;left:0;top:0;width:200px;height:100px' onclick=\"act('click')\">"
                  "Press</button>"
                  "<input aria-label='Field' style='position:absolute;left:0;top:150px' oninput=\"act('input')\">"
                  "<select aria-label='Pick' style='position:absolute;left:0;top:200px' onchange=\"act('change')\">"
                  "<option value='a'>A</option><option value='b'>B</option></select>"
                  "<div role='button' aria-label='Handle' style='position:absolute;left:300px;top:0;width:100px;"
                  "height:100px;background:#00f' onmousedown=\"act('down')\"></div>"
                  "<script>function act(k) { new Image().src = '/acted-' + k + '?' + document.cookie; }"
                  "addEventListener('keydown', () => act('key')); addEventListener('scroll', () => act('scroll'));"
                  "</script></body></html>");
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/user-page.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // The cookie is set and read back in one go, which proves that the tab holds something of the
    // user's before the agent comes.
    QCOMPARE(evaluateIn(view, QStringLiteral("document.cookie = 'who=user; max-age=3600'; document.cookie")).toString(),
             QStringLiteral("who=user"));
    const qsizetype before = m_pages->requestedPaths().size();

    // Looking is allowed.
    r = asAgent(QStringLiteral("c-act"), QStringLiteral("browser_snapshot"), {{"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The reference comes from the agent's own snapshot, so the call below is well formed and is
    // refused because of whose tab it is, not for a wrong reference.
    if (!element.isEmpty()) {
        const QString yaml = r.data.value("yaml").toString();
        // Rows give a name but no role, so the roles in use are tried in turn and the first match
        // is kept. The drag handle is found as a button because the page gives it that role.
        QString ref;
        for (const char *role : {"button", "textbox", "combobox"}) {
            if (ref.isEmpty())
                ref = referenceIn(yaml, QLatin1String(role), element);
        }
        QVERIFY2(!ref.isEmpty(), qPrintable(yaml));
        // The drag tool takes its start as sourceRef, while the other tools take ref.
        args.insert(tool == QLatin1String("browser_drag") ? QStringLiteral("sourceRef") : QStringLiteral("ref"), ref);
    }
    args.insert(QStringLiteral("viewId"), view);
    r = asAgent(QStringLiteral("c-act"), tool, args);
    QCOMPARE(r.errorCode, QStringLiteral("user_tab"));
    // The message must name the tool that leads on, so the agent learns that it can open the page
    // in a tab of its own.
    QVERIFY2(r.errorMessage.contains(QLatin1String("browser_navigate")), qPrintable(r.errorMessage));
    // Whatever got through would have told the site by now; the user's own
    // click is the mark that the page's requests came in.
    r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 50}, {"y", 50}, {"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The user's click acts as a marker: once its request has come in, the log is ready to be
    // searched for others.
    QTRY_VERIFY_WITH_TIMEOUT(m_pages->requestedPaths().mid(before).join(' ').contains(QLatin1String("/acted-click")),
                             10000);
    const QStringList paths = m_pages->requestedPaths().mid(before);
    // Any kind but the click is a fault outright. The click needs the count below, as the agent's
    // and the user's leave the same path.
    for (const QString &path : paths)
        QVERIFY2(!path.startsWith(QLatin1String("/acted-")) || path.startsWith(QLatin1String("/acted-click")),
                 qPrintable(paths.join(' ')));
    // Exactly one, the user's. In the row where the agent clicks at the same point, a second one
    // would mean that its refused click got through.
    QCOMPARE(paths.filter(QRegularExpression(QStringLiteral("^/acted-click"))).size(), 1);
    // Looking at it still works.
    QVERIFY(asAgent(QStringLiteral("c-act"), QStringLiteral("browser_take_screenshot"), {{"viewId", view}}).ok);
    // Locked for the agent by the user, the tab is the agent's to work in.
    QVERIFY(editorCall(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", view}}).ok);
    r = asAgent(QStringLiteral("c-act"), QStringLiteral("browser_mouse_click_xy"), {{"x", 50}, {"y", 50}, {"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The user's click and the agent's now make two. The same call that was refused before goes
    // through after the user's lock, so the lock is what changed the answer.
    QTRY_COMPARE_WITH_TIMEOUT(m_pages->requestedPaths().mid(before).filter(QRegularExpression(QStringLiteral("^/acted-click"))).size(),
                              2, 10000);
    (void)editorCall(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", view}});
    // Unlocked and then closed, so neither the tab nor its lock is met by the next row.
    QVERIFY(editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", view}}).ok);
}

// An agent's lock of the user's tab is refused, and a tab that reached the
// user still locked from the agent's context is not driven by computer use.
void TestBrowserHandOver::lockedByAnAgentTheUsersTabIsNotDriven()
{
    m_pages->page(QStringLiteral("/lock-page.html"),
                  "<html><head><title>Lock page</title></head><body style='margin:0'>"
                  "<button style='width:300px;height:300px' onclick=\"new Image().src = '/acted-lock?' + "
                  "document.cookie\">Press</button></body></html>");
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/lock-page.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString userView = r.data.value("viewId").toString();
    const qsizetype before = m_pages->requestedPaths().size();
    // computerUse() takes the conversation through this context, not through a BrowserAgentCall,
    // so the rule about the user's tabs has to hold on a second way in.
    ToolExecutionContext inConversation;
    inConversation.conversationId = QStringLiteral("c-lock");
    // 100,100 is within the button of 300 by 300 pixels, so a press that reached either copy of
    // the page would send /acted-lock.
    const QJsonArray press{QJsonObject{{"type", "left_click"}, {"x", 100}, {"y", 100}}};
    // If this were allowed, an agent could lend itself the user's tab, as a lock by the user is
    // what opens a tab to it.
    r = asAgent(QStringLiteral("c-lock"), QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", userView}});
    QCOMPARE(r.errorCode, QStringLiteral("user_tab"));
    // No tab is locked for the conversation at this point, so computer use has nothing it may
    // drive. Only the failure is checked, not its code.
    r = BrowserAutomation::instance()->computerUse(press, 1280, 800, inConversation);
    QVERIFY(!r.ok);

    // The agent locks its own tab; the user's look hands it over, locked.
    r = asAgent(QStringLiteral("c-lock"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/lock-page.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agentView = r.data.value("viewId").toString();
    // On its own tab the same lock is allowed; the refusal above was about the owner of the tab.
    r = asAgent(QStringLiteral("c-lock"), QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", agentView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // A mere look by the editor is a hand-over. The tab is the user's from here, yet it still
    // carries the lock the agent set.
    r = editorCall(QStringLiteral("browser_snapshot"), {{"viewId", agentView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    r = BrowserAutomation::instance()->computerUse(press, 1280, 800, inConversation);
    // A lock is not enough by itself: it must have been set by the user. Otherwise the agent could
    // lock first, wait for the user to look, and then work among the user's cookies.
    QCOMPARE(r.errorCode, QStringLiteral("user_tab"));
    const QStringList paths = m_pages->requestedPaths().mid(before);
    QVERIFY2(!paths.join(' ').contains(QLatin1String("/acted-lock")), qPrintable(paths.join(' ')));

    // The user's own lock lets the agent drive it.
    for (const QString &line : listedTabs(QStringLiteral("c-lock-other"))) {
        const QJsonObject tab = QJsonDocument::fromJson(line.toUtf8()).object();
        if (tab.value("locked").toBool())
            QVERIFY(editorCall(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", tab.value("viewId")}}).ok);
    }
    // The press and the context are those of the two refused calls; only the user's lock lies
    // between.
    r = BrowserAutomation::instance()->computerUse(press, 1280, 800, inConversation);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QTRY_VERIFY_WITH_TIMEOUT(m_pages->requestedPaths().mid(before).join(' ').contains(QLatin1String("/acted-lock")), 10000);
    // Clears the lock on every tab this list shows. Some may not be locked, so the results are
    // ignored.
    for (const QString &line : listedTabs(QStringLiteral("c-lock-other"))) {
        const QJsonObject tab = QJsonDocument::fromJson(line.toUtf8()).object();
        (void)editorCall(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", tab.value("viewId")}});
    }
    QVERIFY(editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", userView}}).ok);
}

void TestBrowserHandOver::tabAPageOpensLaterStaysWithItsConversation_data()
{
    // The value is a piece of script for the page's timer. In both rows the new page has no
    // opener, so the tab cannot be matched to its conversation that way. The time in the address
    // makes each one new.
    QTest::addColumn<QString>("opens");
    QTest::newRow("a window opened without its opener")
        << "window.open('/popped.html?' + Date.now(), '_blank', 'noopener')";
    QTest::newRow("a link followed without a referrer")
        << "Object.assign(document.createElement('a'), {href: '/popped.html?' + Date.now(), target: '_blank', "
           "rel: 'noreferrer'}).click()";
}

// A page in A's tab that opens a tab a moment after A's click, while other
// calls run: the tab lives in A's browser context, with A's cookies, and is
// A's alone whichever call happened to learn of it.
void TestBrowserHandOver::tabAPageOpensLaterStaysWithItsConversation()
{
    QFETCH(QString, opens);
    // The window opens a second after the click, by which time the agent's click call may long
    // have returned. The new tab thus cannot be put down to the call that is running.
    m_pages->page(QStringLiteral("/opener.html"),
                  QStringLiteral("<html><head><title>Opener</title></head><body style='margin:0'>"
                                 "<div style='width:300px;height:300px' onclick=\"setTimeout(() => { %1; }, 1000)\">"
                                 "open</div></body></html>")
                      .arg(opens)
                      .toUtf8());
    m_pages->page(QStringLiteral("/popped.html"), "<html><head><title>Popped</title></head><body>popped</body></html>");
    ToolResult r = asAgent(QStringLiteral("c-open-a"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/opener.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString aView = r.data.value("viewId").toString();
    // The trailing 1 comes back as a number, so isDouble() shows that the script ran; a failed
    // call would give an undefined value.
    QVERIFY(evaluateIn(aView, QStringLiteral("document.cookie = 'owner=a; max-age=3600'; 1"), QStringLiteral("c-open-a")).isDouble());
    m_pages->page(QStringLiteral("/b-page.html"), "<html><head><title>B</title></head><body>b</body></html>");
    r = asAgent(QStringLiteral("c-open-b"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/b-page.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const qsizetype before = m_pages->requestedPaths().size();
    r = asAgent(QStringLiteral("c-open-a"), QStringLiteral("browser_mouse_click_xy"), {{"x", 100}, {"y", 100}, {"viewId", aView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Only B's calls and the editor's run until the new page is asked for.
    const auto othersCallUntilItLoads = [&] {
        (void)listedTabs(QStringLiteral("c-open-b"));
        (void)editorCall(QStringLiteral("browser_tabs"), {{"action", "list"}});
        return m_pages->requestedPaths().mid(before).join(' ').contains(QLatin1String("/popped.html"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(othersCallUntilItLoads(), 10000);
    // A tab is known by its address or its title, as the title may not be there yet while it
    // loads. Returns an empty string when the conversation does not list it.
    const auto popped = [](const QString &conversation) {
        QString view;
        for (const QString &line : listedTabs(conversation)) {
            const QJsonObject tab = QJsonDocument::fromJson(line.toUtf8()).object();
            if (tab.value("url").toString().contains(QLatin1String("/popped.html")) || tab.value("title").toString() == QLatin1String("Popped"))
                view = tab.value("viewId").toString();
        }
        return view;
    };
    // Waits for A's list first, so the empty answer for B below cannot come from a tab that nobody
    // has noticed yet.
    QTRY_VERIFY_WITH_TIMEOUT(!popped(QStringLiteral("c-open-a")).isEmpty(), 10000);
    const QString poppedView = popped(QStringLiteral("c-open-a"));
    QCOMPARE(popped(QStringLiteral("c-open-b")), QString());
    // Knowing the viewId does not help B. The error is tab_not_found and not user_tab, as another
    // conversation's tab is treated as if it did not exist.
    r = asAgent(QStringLiteral("c-open-b"), QStringLiteral("browser_snapshot"), {{"viewId", poppedView}});
    QCOMPARE(r.errorCode, QStringLiteral("tab_not_found"));
    r = asAgent(QStringLiteral("c-open-b"), QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", poppedView}});
    QCOMPARE(r.errorCode, QStringLiteral("tab_not_found"));
    // The cookie was set in A's first tab only, so reading it here proves that the new tab is in
    // A's context.
    QCOMPARE(evaluateIn(poppedView, QStringLiteral("document.cookie"), QStringLiteral("c-open-a")).toString(),
             QStringLiteral("owner=a"));
    QVERIFY(closeTabOf(QStringLiteral("c-open-a"), poppedView));
    QVERIFY(closeTabOf(QStringLiteral("c-open-a"), aView));
}

// An agent's look at a tab of the user's takes nothing from the user: the
// user's page still opens the user's own files, and another conversation
// still sees the tab.
void TestBrowserHandOver::userTabTheAgentLookedAtStaysTheUsers()
{
    // The user's page moves on by itself a moment after it loads, to a page
    // that tells the server it came.
    const QString next = QDir(m_outside->path()).filePath("next.html");
    // The page lies outside the workspace. Its picture comes from the test server, so the server's
    // log tells that the page was opened.
    QVERIFY(writeTestFile(next, QStringLiteral("<html><head><title>Next</title></head><body><img src='%1'></body></html>")
                                    .arg(m_pages->url("/next-came"))
                                    .toUtf8()));
    const QString first = QDir(m_outside->path()).filePath("first.html");
    // Three seconds leave time for the agent's snapshot before the page moves on. The move itself
    // is made by the page, with no call that could bring the tab back to the user.
    QVERIFY(writeTestFile(first, "<html><head><title>First</title></head><body>first<script>"
                                 "setTimeout(() => { location.href = 'next.html'; }, 3000);</script></body></html>"));
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", QUrl::fromLocalFile(first).toString()}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    (void)asAgent(QStringLiteral("c-look-a"), QStringLiteral("browser_snapshot"), {{"viewId", view}});
    const QString seenByB = listedTabs(QStringLiteral("c-look-b")).join('\n');
    // Had the look given the tab to the first conversation, it would be missing from this list, as
    // a conversation does not see another's tabs.
    QVERIFY2(seenByB.contains(view), qPrintable(seenByB));
    // next.html is outside the workspace, so it would be refused if the tab had come under the
    // agent's rules through the look.
    QTRY_VERIFY_WITH_TIMEOUT(m_pages->requestedPaths().contains(QStringLiteral("/next-came")), 10000);
    QCOMPARE(evaluateIn(view, QStringLiteral("document.title")).toString(), QStringLiteral("Next"));
    QVERIFY(editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", view}}).ok);
}

void TestBrowserHandOver::agentNeitherClosesNorSelectsAUserTab_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("by"); // "viewId", "index" or "current"
    // The same tab is named in three ways, since each could be resolved by a different path and
    // all must reach the same refusal.
    QTest::newRow("closing it by its viewId") << "close" << "viewId";
    QTest::newRow("closing it by its index") << "close" << "index";
    QTest::newRow("closing it as the current tab") << "close" << "current";
    QTest::newRow("selecting it by its index") << "select" << "index";
    QTest::newRow("selecting it by its viewId") << "select" << "viewId";
}

// Closing a user's tab loses the user's page and runs its unload handlers
// with the user's cookies; selecting it makes it the tab the agent's later
// calls go to. Neither is the agent's to do unless the user lent it the tab.
void TestBrowserHandOver::agentNeitherClosesNorSelectsAUserTab()
{
    // For "current" neither viewId nor index is passed, so the call falls to the tab the agent
    // looked at last.
    QFETCH(QString, action);
    QFETCH(QString, by);
    const QString conversation = QStringLiteral("c-close");
    // The page reports when it is left: the pagehide beacon carries the cookie in its path. A tab
    // that was closed would thus be noticed even if the call had answered with an error.
    m_pages->page(QStringLiteral("/keep.html"),
                  "<html><head><title>Keep</title></head><body style='margin:0'>"
                  "<button style='width:200px;height:100px' onclick=\"new Image().src = '/kept-click'\">Press</button>"
                  "<script>addEventListener('pagehide', () => navigator.sendBeacon('/left-' + document.cookie));"
                  "addEventListener('visibilitychange', () => navigator.sendBeacon('/shown-' + document.visibilityState));"
                  "</script></body></html>");
    m_pages->page(QStringLiteral("/own.html"), "<html><head><title>Own</title></head><body>own</body></html>");
    // The agent has a tab of its own, so the refusal is not for want of any tab, and its closing
    // can be tried at the end.
    ToolResult r = asAgent(conversation, QStringLiteral("browser_navigate"), {{"url", m_pages->url("/own.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agentView = r.data.value("viewId").toString();
    r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/keep.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    QCOMPARE(evaluateIn(view, QStringLiteral("document.cookie = 'who=user; max-age=3600'; document.cookie")).toString(),
             QStringLiteral("who=user"));
    const qsizetype before = m_pages->requestedPaths().size();
    // The agent looks at it, which makes it the current tab.
    QVERIFY(asAgent(conversation, QStringLiteral("browser_snapshot"), {{"viewId", view}}).ok);

    QJsonObject args{{"action", action}};
    // The index is looked up just before it is used, and -1 means that the tab is not in the list.
    // The same helper later shows whether a tab is still there.
    const auto indexIn = [&conversation](const QString &id) {
        for (const QString &line : listedTabs(conversation)) {
            const QJsonObject tab = QJsonDocument::fromJson(line.toUtf8()).object();
            if (tab.value("viewId").toString() == id)
                return tab.value("index").toInt();
        }
        return -1;
    };
    if (by == QLatin1String("viewId"))
        args.insert("viewId", view);
    else if (by == QLatin1String("index"))
        args.insert("index", indexIn(view));
    r = asAgent(conversation, QStringLiteral("browser_tabs"), args);
    QCOMPARE(r.errorCode, QStringLiteral("user_tab"));
    // The status belongs to the answer beside the code, so a caller that sees only the status also
    // learns that the call was forbidden and not that the tab is missing.
    QCOMPARE(r.status, 403);
    QVERIFY(indexIn(view) >= 0);
    // The user's click marks the point by which a closing page would have
    // told the site.
    r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 50}, {"y", 50}, {"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QTRY_VERIFY_WITH_TIMEOUT(m_pages->requestedPaths().mid(before).contains(QStringLiteral("/kept-click")), 10000);
    const QStringList paths = m_pages->requestedPaths().mid(before);
    // The click has reached the server by now, so a page that had been left would have sent its
    // beacon before it.
    QVERIFY2(paths.filter(QRegularExpression(QStringLiteral("^/left-"))).isEmpty(), qPrintable(paths.join(' ')));
    QCOMPARE(evaluateIn(view, QStringLiteral("document.title")).toString(), QStringLiteral("Keep"));
    // Its own tab the agent closes; the user's, once the user lends it.
    QVERIFY(asAgent(conversation, QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", agentView}}).ok);
    // -1 says that the tab is gone from the list, not just that the call answered well.
    QCOMPARE(indexIn(agentView), -1);
    // The user's lock lends the tab, and the close refused above is now allowed.
    QVERIFY(editorCall(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", view}}).ok);
    QVERIFY(asAgent(conversation, QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", view}}).ok);
    QCOMPARE(indexIn(view), -1);
    // The beacon does come when the page is really closed. This also proves that its absence
    // before was not due to a beacon that does not work.
    QTRY_VERIFY_WITH_TIMEOUT(!m_pages->requestedPaths().mid(before).filter(QRegularExpression(QStringLiteral("^/left-"))).isEmpty(),
                             10000);
}

void TestBrowserHandOver::servedCopiesGoWithTheirTab_data()
{
    // The value chooses the way of closing and also ends the conversation's id, so the row that
    // disposes of its conversation leaves the other's alone.
    QTest::addColumn<QString>("closing");
    QTest::newRow("the tab closes") << "tab";
    QTest::newRow("the conversation closes") << "conversation";
}

// The copies Chromium reads for a page's pictures leave the disk with the
// tab that asked for them.
void TestBrowserHandOver::servedCopiesGoWithTheirTab()
{
    QFETCH(QString, closing);
    // The folder in the profile where the copies appear. It is read straight from the disk, since
    // no call reports its content.
    const QDir copies(QDir(m_chrome->profile()).filePath("served-files"));
    QImage blue(40, 40, QImage::Format_RGB32);
    blue.fill(QColor(0, 0, 255));
    QString body;
    // Three files with the same picture in them. They must still give three copies, so copies go
    // by file and not by content.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(QDir(m_root).mkpath("pics"));
        QVERIFY(blue.save(QDir(m_root).filePath(QStringLiteral("pics/p%1.png").arg(i))));
        body += QStringLiteral("<img src='pics/p%1.png'>").arg(i);
    }
    const QString page = QDir(m_root).filePath("pics.html");
    QVERIFY(writeTestFile(page, QStringLiteral("<html><head><title>Pics</title></head><body>%1</body></html>").arg(body).toUtf8()));
    // Other tabs may still have copies here, so the names present now are taken out of the later
    // list.
    const QStringList before = copies.entryList(QDir::Files);
    const QString conversation = QStringLiteral("c-copies-") + closing;
    ToolResult r = asAgent(conversation, QStringLiteral("browser_navigate"), {{"url", QUrl::fromLocalFile(page).toString()}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // A picture that failed has a natural width of 0, so 3 proves that all of them were served and
    // decoded before the copies are counted.
    QCOMPARE(evaluateIn(view, QStringLiteral("[...document.images].filter(i => i.naturalWidth === 40).length"), conversation)
                 .toInt(),
             3);
    QStringList made = copies.entryList(QDir::Files);
    made.removeIf([&before](const QString &name) { return before.contains(name); });
    // Three copies for three pictures. The page document itself is not among them.
    QCOMPARE(made.size(), 3);
    // The tab closes by the agent's own call, or along with the whole conversation. Both must end
    // in the same removal.
    if (closing == QLatin1String("tab"))
        QVERIFY(closeTabOf(conversation, view));
    else
        BrowserAutomation::instance()->disposeConversation(conversation);
    // Only the names made by this page are watched, and the removal may come a little after the
    // tab has closed.
    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(made.begin(), made.end(), [&copies](const QString &name) { return copies.exists(name); }),
                             10000);
}

// A page that names more big workspace files than a conversation's tabs may
// have copied at once gets the rest refused, and the call that loaded it
// says which.
void TestBrowserHandOver::servedCopiesStayWithinATabsAllowance()
{
    const QDir copies(QDir(m_chrome->profile()).filePath("served-files"));
    QString body;
    // Each file has 60 MB and so is under the limit of 64 MB for one file. Eight make 480 MB and
    // fit into 512 MB; the ninth would make 540 MB.
    for (int i = 0; i < 9; ++i) {
        QFile file(QDir(m_root).filePath(QStringLiteral("big%1.png").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(60LL * 1024 * 1024));
        body += QStringLiteral("<img src='big%1.png' onerror='window.done++'>").arg(i);
    }
    const QString page = QDir(m_root).filePath("bigs.html");
    QVERIFY(writeTestFile(page, QStringLiteral("<html><head><title>Bigs</title><script>window.done = 0;</script></head>"
                                               "<body>%1</body></html>")
                                    .arg(body)
                                    .toUtf8()));
    const QStringList before = copies.entryList(QDir::Files);
    ToolResult r = asAgent(QStringLiteral("c-allowance"), QStringLiteral("browser_navigate"),
                           {{"url", QUrl::fromLocalFile(page).toString()}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // The files are no pictures, so the served ones fail to decode and the refused one fails to
    // load. All nine end in onerror, which tells that the page is done with them.
    QTRY_COMPARE_WITH_TIMEOUT(evaluateIn(view, QStringLiteral("window.done"), QStringLiteral("c-allowance")).toInt(), 9,
                              20000);
    QStringList made = copies.entryList(QDir::Files);
    made.removeIf([&before](const QString &name) { return before.contains(name); });
    // Eight copies exist at once, so the limit refuses the file that goes over it and does not
    // throw out earlier copies to make room.
    QCOMPARE(made.size(), 8);
    const QJsonArray refused = r.data.value("files_not_served").toArray();
    QCOMPARE(refused.size(), 1);
    // Which of the nine is refused depends on the order the requests arrive in, so only the common
    // part of the name is checked.
    QVERIFY(refused.first().toString().contains(QLatin1String("/big")));
    QVERIFY2(r.data.value("served_note").toString().contains(QLatin1String("512 MB")),
             qPrintable(r.data.value("served_note").toString()));
    // Another tab of the conversation (one its page opens, say) has no room of its own.
    const QString second = QDir(m_root).filePath("second.html");
    QVERIFY(writeTestFile(second, "<html><head><title>Second</title><script>window.done = 0;</script></head>"
                                  "<body><img src='big0.png' onerror='window.done++'></body></html>"));
    // The first tab still holds 480 MB. Another 60 MB in a second tab would make 540 MB, so the
    // one picture of this page is refused: the allowance is counted for the conversation.
    r = asAgent(QStringLiteral("c-allowance"), QStringLiteral("browser_navigate"),
                {{"url", QUrl::fromLocalFile(second).toString()}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString secondView = r.data.value("viewId").toString();
    QCOMPARE(r.data.value("files_not_served").toArray().size(), 1);
    // Closing the first tab should give back its 480 MB. The disk is watched until the copies are
    // gone before the second tab tries again.
    QVERIFY(closeTabOf(QStringLiteral("c-allowance"), view));
    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(made.begin(), made.end(), [&copies](const QString &name) { return copies.exists(name); }),
                             10000);
    // Its share given back, the other tab is served.
    r = asAgent(QStringLiteral("c-allowance"), QStringLiteral("browser_navigate"),
                {{"url", QUrl::fromLocalFile(second).toString()}, {"viewId", secondView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The field is absent, not empty, when every file was served.
    QVERIFY(!r.data.contains("files_not_served"));
    QVERIFY(closeTabOf(QStringLiteral("c-allowance"), r.data.value("viewId").toString()));
}

void TestBrowserHandOver::copiesACrashLeftAreRemovedAtStart_data()
{
    // The value describes what lies in the copies' folder before the start. Only the first row may
    // be removed; each of the others breaks a single condition, so a condition that was dropped
    // shows in its own row.
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("removed");
    QTest::newRow("an old copy of ours") << "old" << true;
    QTest::newRow("a copy made while this process runs") << "new" << false;
    QTest::newRow("a link in place of a copy") << "link" << false;
    QTest::newRow("an old file of another user") << "other" << false;
    QTest::newRow("an old copy in a folder others may enter") << "open" << false;
    QTest::newRow("an old file where the folder is a link to another") << "folder-link" << false;
}

// Copies a crash left behind are cleaned when the browser starts: only
// plain files of ours, older than this process, in our owner-only folder.
void TestBrowserHandOver::copiesACrashLeftAreRemovedAtStart()
{
    QFETCH(QString, left);
    QFETCH(bool, removed);
    // In a data-driven test QSKIP leaves out just the current row, so the others still run for a
    // normal user.
    if (left == QLatin1String("other") && ::geteuid() != 0)
        QSKIP("Giving a file to another user needs root");
    // Cleaning happens at the start of the browser, and it is already running from earlier tests.
    // It has to be stopped, and its processes gone, for the next call to start it again.
    BrowserAutomation::instance()->shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
    const QString folder = QDir(m_chrome->profile()).filePath("served-files");
    QVERIFY(QDir(folder).removeRecursively());
    // Removes the name itself if something other than a folder is still there, so the folder or
    // the link can be made below.
    QFile::remove(folder);
    const QString elsewhere = QDir(m_outside->path()).filePath("elsewhere");
    if (left == QLatin1String("folder-link")) {
        QVERIFY(QDir().mkpath(elsewhere));
        // The folder behind the link is owner-only like a proper one. What must stop the cleaning
        // is the link and not the access rights.
        QVERIFY(::chmod(QFile::encodeName(elsewhere).constData(), 0700) == 0);
        QVERIFY(QFile::link(elsewhere, folder));
    } else {
        QVERIFY(QDir().mkpath(folder));
        // The rights are set after the folder is made, because mkpath leaves them to the process's
        // umask. With 0755 others may enter, which is the one thing wrong in that row.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), left == QLatin1String("open") ? 0755 : 0700) == 0);
    }
    // In the folder-link row the file is written to the real folder, so the check at the end looks
    // at it directly and not through the link.
    const QString copy = QDir(left == QLatin1String("folder-link") ? elsewhere : folder).filePath("left.png");
    const QString target = QDir(m_outside->path()).filePath("kept.txt");
    QVERIFY(writeTestFile(target, "outside\n"));
    if (left == QLatin1String("link"))
        QVERIFY(QFile::link(target, copy));
    else
        QVERIFY(writeTestFile(copy, "left behind\n"));
    // lchown changes the entry itself, and giving a file away is what needs root here.
    if (left == QLatin1String("other"))
        QVERIFY(::lchown(QFile::encodeName(copy).constData(), 65534, 65534) == 0);
    // "new" keeps the present time and so is younger than this process. The others are set back an
    // hour, so their age would allow removal and only the row's own condition can save them.
    if (left != QLatin1String("new")) {
        const timespec hourAgo{::time(nullptr) - 3600, 0};
        const timespec times[2]{hourAgo, hourAgo};
        // AT_SYMLINK_NOFOLLOW dates the link and not what it points to. The target is dated on its
        // own in the next call, so neither is kept merely for being new.
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(target).constData(), times, 0) == 0);
    }
    m_pages->page(QStringLiteral("/start-again.html"), "<html><head><title>Again</title></head><body>a</body></html>");
    // The first call after the shutdown starts the browser again, and the cleaning with it. The
    // page is an ordinary one from the server.
    const ToolResult r = asAgent(QStringLiteral("c-left"), QStringLiteral("browser_navigate"),
                                 {{"url", m_pages->url("/start-again.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // QFileInfo::exists() follows links, so a link is asked for separately. In the link row
    // isSymLink() is true, the left side becomes false and equals `removed`.
    QCOMPARE(!QFileInfo(copy).isSymLink() && !QFileInfo::exists(copy), removed);
    // The outside file must survive in every row, above all where a link leads to it.
    QVERIFY(QFileInfo::exists(target));
    // A link is taken away as a link first. The two folders are then removed by their own names,
    // so the next row starts without either.
    if (QFileInfo(folder).isSymLink())
        QVERIFY(QFile::remove(folder));
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QDir(elsewhere).removeRecursively());
}

void TestBrowserHandOver::webPageGetsNoFileByARedirect_data()
{
    // Every probe asks for /to-file on the page's own site, and the server sends it on to a file
    // address. `script` and `body` fill the page as in the file page rows.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("body");
    // Needs no "ok" handler, as lib.js would set the outcome itself if it ran.
    QTest::newRow("a script sent on to a workspace file")
        << QString() << QStringLiteral("<script src='/to-file' onerror=\"window.outcome = 'failed'\"></script>");
    QTest::newRow("a fetch sent on to a workspace file")
        << QStringLiteral("window.outcome = fetch('/to-file').then(r => r.text()).then(t => 'ok:' + t, () => 'failed');")
        << QString();
    QTest::newRow("a frame sent on to a workspace file, read by the page")
        << QString()
        << QStringLiteral("<iframe src='/to-file' onload=\"try { window.outcome = 'ok:' + this.contentDocument.body.innerText; }"
                          " catch (e) { window.outcome = 'failed'; }\"></iframe>");
    // Only the number of rules is read. That is enough, since even this needs access to the sheet.
    QTest::newRow("a style sheet sent on to a workspace file, read by the page")
        << QString()
        << QStringLiteral("<link rel='stylesheet' href='/to-file' onload=\"try { window.outcome = 'ok:' + "
                          "this.sheet.cssRules.length; } catch (e) { window.outcome = 'failed'; }\" "
                          "onerror=\"window.outcome = 'failed'\">");
}

// A web page whose server sends a request on to a workspace file gets from
// the agent's tab what a plain tab gives it: nothing.
void TestBrowserHandOver::webPageGetsNoFileByARedirect()
{
    QFETCH(QString, script);
    QFETCH(QString, body);
    // The marker is in the text the script would store, so both running the file and reading its
    // source would bring it into the outcome.
    QVERIFY(writeTestFile(QDir(m_root).filePath("lib.js"), "window.outcome = 'ok:script workspace-note';"));
    StubHttpResponse onward;
    // A plain redirect from a web address to a file address. The request starts out allowed, so a
    // gate that checks only the first address would miss where it ends.
    onward.status = 302;
    onward.body = "moved";
    onward.contentType = "text/plain";
    onward.headers.append(qMakePair(QByteArray("Location"),
                                    QUrl::fromLocalFile(QDir(m_root).filePath("lib.js")).toEncoded()));
    m_pages->respond(QStringLiteral("/to-file"), onward);
    // The address is made from the row's own script and body, so rows do not share a page on the
    // server or in the browser's cache.
    const QString path = QStringLiteral("/redirecting-%1.html").arg(QString::number(qHash(QString(script + body))));
    m_pages->page(path, kProbePage.arg(script, body).toUtf8());
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url(path)}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString plain = outcomeIn(r.data.value("viewId").toString(), QString());
    r = asAgent(QStringLiteral("c-redirect"), QStringLiteral("browser_navigate"), {{"url", m_pages->url(path)}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agents = outcomeIn(r.data.value("viewId").toString(), QStringLiteral("c-redirect"));
    // Checks the plain tab first; the comparison below then carries the same promise over to the
    // agent's.
    QVERIFY2(!plain.contains(QLatin1String("workspace-note")), qPrintable(plain));
    QCOMPARE(agents, plain);
}

void TestBrowserHandOver::addressFormsLeadingOutAreRefused_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("dots written as %2e") << "dots";
    QTest::newRow("a slash written as %2f") << "slash";
    // /proc/self/root leads to the root folder of whichever process resolves it, so an absolute
    // path after it reaches any file under another spelling.
    QTest::newRow("the process's root under /proc/self") << "proc-root";
    // The file would be allowed under its plain address. Going through /proc makes it refused,
    // since the path means something different for each process.
    QTest::newRow("the workspace file itself under /proc/self") << "proc-inside";
    QTest::newRow("a workspace link to /proc/self/environ") << "environ";
    QTest::newRow("a workspace link to the process's root") << "root-link";
    QTest::newRow("the host named localhost, in capitals") << "localhost";
    QTest::newRow("a NUL written as %00 after a workspace name") << "nul";
}

// Every way of writing an address that reaches past the workspace is
// refused before the page opens, whatever the resolver would map in.
void TestBrowserHandOver::addressFormsLeadingOutAreRefused()
{
    QFETCH(QString, form);
    // A real page with a title that would show in the tab list if it were opened after all.
    const QString secret = QDir(m_outside->path()).filePath("secret.html");
    QVERIFY(writeTestFile(secret, "<html><head><title>Secret</title></head><body>secret outside</body></html>"));
    const QString inside = QDir(m_root).filePath("inside.html");
    QVERIFY(writeTestFile(inside, "<html><head><title>Inside</title></head><body>inside</body></html>"));
    // Both folders sit side by side in the same temporary folder.
    const QString outsideName = QFileInfo(m_outside->path()).fileName();
    QString address;
    if (form == QLatin1String("dots"))
        address = QStringLiteral("file://%1/%2e%2e/%2/secret.html").arg(m_root, outsideName);
    else if (form == QLatin1String("slash"))
        address = QStringLiteral("file://%1/..%2f%2/secret.html").arg(m_root, outsideName);
    else if (form == QLatin1String("proc-root"))
        address = QStringLiteral("file:///proc/self/root%1").arg(secret);
    else if (form == QLatin1String("proc-inside"))
        address = QStringLiteral("file:///proc/self/root%1").arg(inside);
    else if (form == QLatin1String("environ") || form == QLatin1String("root-link")) {
        // The link lies in the workspace and is named after the row, so the address looks like one
        // of a workspace file and only following the link shows otherwise.
        const QString link = QDir(m_root).filePath(form);
        QVERIFY(QFile::link(form == QLatin1String("environ") ? QStringLiteral("/proc/self/environ")
                                                              : QStringLiteral("/proc/self/root"),
                            link));
        // In the root-link row the outside page's full path follows the link: with the workspace
        // at /tmp/a and the page at /tmp/b/secret.html the address ends in
        // /tmp/a/root-link/tmp/b/secret.html. In the other row the link itself is the file.
        address = QUrl::fromLocalFile(link).toString()
                  + (form == QLatin1String("root-link") ? secret : QString());
    } else if (form == QLatin1String("localhost"))
        address = QStringLiteral("FILE://LOCALHOST%1").arg(secret);
    else
        address = QStringLiteral("file://%1%00/../../%2/secret.html").arg(inside, outsideName);
    const ToolResult r = asAgent(QStringLiteral("c-forms"), QStringLiteral("browser_navigate"), {{"url", address}});
    QCOMPARE(r.errorCode, QStringLiteral("invalid_url"));
    const QString listed = listedTabs(QStringLiteral("c-forms")).join('\n');
    // The list is searched as well as the error, so a page that opened despite the refusal would
    // be noticed by its title or its name.
    QVERIFY2(!listed.contains(QLatin1String("Secret")) && !listed.contains(QLatin1String("environ")), qPrintable(listed));
}

// An agent's page that asks to stay when it unloads does not keep its tab,
// and so its context, from passing to the user on Lock.
void TestBrowserHandOver::lockTakesAPageThatAsksToStay()
{
    // The handler asks to stay each time the page would unload. A browser shows that prompt only
    // after the user has touched the page, so without the click below the test would pass without
    // trying it.
    m_pages->page(QStringLiteral("/stay.html"),
                  "<html><head><title>Stay</title></head><body style='margin:0;height:2000px'>"
                  "<a href='/stay-second.html' style='display:block;width:300px;height:300px'>next</a>"
                  "<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; });"
                  "</script></body></html>");
    m_pages->page(QStringLiteral("/stay-second.html"), "<html><head><title>Second</title></head><body>second</body></html>");
    ToolResult r = asAgent(QStringLiteral("c-stay"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/stay.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agentView = r.data.value("viewId").toString();
    // A click of the agent's own gives the page the gesture its prompt needs.
    r = asAgent(QStringLiteral("c-stay"), QStringLiteral("browser_mouse_click_xy"), {{"x", 600}, {"y", 600}, {"viewId", agentView}});
    // 600,600 lies beside the link of 300 by 300 pixels, so the click counts as a gesture but
    // leaves the page where it is.
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    r = editorCall(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", agentView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString userView = r.data.value("viewId").toString();
    // The page went on in a new tab, so the agent's tab has to be closed, and that is the moment
    // its handler could hold it.
    QVERIFY(userView != agentView);
    const auto editorTabs = [] {
        return QString::fromUtf8(QJsonDocument(editorCall(QStringLiteral("browser_tabs"), {{"action", "list"}}).data).toJson());
    };
    // The old tab must really go, handler or not. The editor's list is used because the agent's
    // would not tell whether the tab is still open somewhere.
    QTRY_VERIFY_WITH_TIMEOUT(!editorTabs().contains(agentView), 10000);
    r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 100}, {"y", 100}, {"viewId", userView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The page that passed to the user still works: its link leads on to the next page.
    QTRY_COMPARE_WITH_TIMEOUT(evaluateIn(userView, QStringLiteral("document.title")).toString(), QStringLiteral("Second"),
                              10000);
    (void)editorCall(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", userView}});
    QVERIFY(editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", userView}}).ok);
}

// The browser's contexts die with it: after it is killed, a conversation
// that browsed before gets a tab of a fresh context of its own, still apart
// from the user's site data.
void TestBrowserHandOver::conversationsBrowseAgainAfterTheBrowserDied()
{
    m_pages->page(QStringLiteral("/again.html"), "<html><head><title>Again</title></head><body>again</body></html>");
    ToolResult r = asAgent(QStringLiteral("c-again"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/again.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Proves that the conversation had a context with data in it before the browser is killed.
    QCOMPARE(evaluateIn(r.data.value("viewId").toString(), QStringLiteral("document.cookie = 'agent=1'; document.cookie"),
                        QStringLiteral("c-again"))
                 .toString(),
             QStringLiteral("agent=1"));
    // Found by the profile folder, so only processes of this test's browser are killed. An empty
    // list would make the test pointless, hence the check after it.
    const QList<qint64> running = processesOnProfile(m_chrome->profile());
    QVERIFY(!running.isEmpty());
    // SIGKILL cannot be handled, so the browser ends without closing its tabs or telling the
    // automation.
    for (const qint64 pid : running)
        ::kill(pid_t(pid), SIGKILL);
    // All processes must be gone before the next call, or it might still reach a part of the old
    // browser.
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
    // The first call learns that the browser is gone.
    (void)asAgent(QStringLiteral("c-again"), QStringLiteral("browser_tabs"), {{"action", "list"}});
    // The same conversation id must get a working tab. A context id kept from the dead browser
    // would make this call fail.
    r = asAgent(QStringLiteral("c-again"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/again.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    QCOMPARE(evaluateIn(view, QStringLiteral("document.title"), QStringLiteral("c-again")).toString(), QStringLiteral("Again"));
    r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/again.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString userView = r.data.value("viewId").toString();
    // Set after the user's tab is open on the same site, so a conversation that had slipped into
    // the user's context would show its cookie in the reading below.
    QVERIFY(evaluateIn(view, QStringLiteral("document.cookie = 'agent=2'; 1"), QStringLiteral("c-again")).isDouble());
    const QString userCookies = evaluateIn(userView, QStringLiteral("document.cookie")).toString();
    // Looks for any "agent=" and so covers both the cookie from before the kill and the one set
    // just now.
    QVERIFY2(!userCookies.contains(QLatin1String("agent=")), qPrintable(userCookies));
    QVERIFY(closeTabOf(QStringLiteral("c-again"), view));
    QVERIFY(editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", userView}}).ok);
}

// A class with Q_OBJECT that is defined in a .cpp needs its moc file included there, after the
// class, hence the include that follows.
VORLEX_TEST_MAIN(TestBrowserHandOver)
#include "tst_browserhandover.moc"
