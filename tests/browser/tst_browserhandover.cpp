#include "core/browser/browserautomation.h"
#include "core/browser/browserdownloads.h"
#include "core/events/eventbus.h"
#include "core/workspace/workspaceservice.h"

#include "tests/browser/browsertestutil.h"
#include "tests/support/testenv.h"

#include <QImage>
#include <QJsonDocument>
#include <QtTest/QtTest>

#include <thread>

#include <unistd.h>

namespace {

ToolResult editorCall(const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args);
}

ToolResult asAgent(const QString &conversation, const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args, BrowserAgentCall{conversation});
}

// `expression` in the tab `viewId`, as the editor or as an agent asks.
QJsonValue evaluateIn(const QString &viewId, const QString &expression, const QString &conversation = QString())
{
    const QJsonObject args{{"method", "Runtime.evaluate"},
                           {"viewId", viewId},
                           {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}};
    const ToolResult r = conversation.isEmpty() ? editorCall(QStringLiteral("browser_cdp"), args)
                                                : asAgent(conversation, QStringLiteral("browser_cdp"), args);
    return r.data.value("result").toObject().value("result").toObject().value("value");
}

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

private:
    std::unique_ptr<FakeChromeDir> m_chrome;
    std::unique_ptr<PageServer> m_pages;
    std::unique_ptr<QTemporaryDir> m_workspace;
    std::unique_ptr<QTemporaryDir> m_outside;
    std::unique_ptr<WorkspaceService> m_service;
    EventBus m_bus;
    QString m_root;
};

void TestBrowserHandOver::initTestCase()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    m_chrome = std::make_unique<FakeChromeDir>();
    m_pages = std::make_unique<PageServer>();
    QVERIFY(m_pages->isListening());
    m_outside = std::make_unique<QTemporaryDir>();
    BrowserAutomation::instance()->setProfileDir(m_chrome->profile());
    BrowserAutomation::instance()->setEventBus(&m_bus);
}

void TestBrowserHandOver::cleanupTestCase()
{
    if (!m_chrome)
        return;
    BrowserAutomation::instance()->setWorkspaceService(nullptr);
    BrowserAutomation::instance()->shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
}

void TestBrowserHandOver::init()
{
    BrowserAutomation::instance()->setWorkspaceService(nullptr);
    m_service.reset();
    m_workspace = std::make_unique<QTemporaryDir>();
    m_root = m_workspace->path();
    BrowserAutomation::instance()->setWorkspaceRoot(m_root);
    m_service = std::make_unique<WorkspaceService>(&m_bus);
    QVERIFY(m_service->open(m_root).ok);
    BrowserAutomation::instance()->setWorkspaceService(m_service.get());
}

void TestBrowserHandOver::filePageGetsWhatAPlainTabGets_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("loads");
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
    QTest::newRow("a picture beside it")
        << QString()
        << QStringLiteral("<img src='../pic.png' onload=\"window.outcome = 'ok:picture'\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << true;
    QTest::newRow("a script beside it")
        << QString()
        << QStringLiteral("<script src='../lib.js' onerror=\"window.outcome = 'failed'\"></script>") << true;
    QTest::newRow("a module script beside it")
        << QStringLiteral("window.outcome = import('../mod.js').then(m => 'ok:' + m.text, () => 'failed');")
        << QString() << false;
    QTest::newRow("a JSON module beside it")
        << QStringLiteral("window.outcome = import('../data.json', {with: {type: 'json'}}).then(m => 'ok:' + "
                          "m.default.secret, () => 'failed');")
        << QString() << false;
    QTest::newRow("a picture asked for in CORS mode")
        << QString()
        << QStringLiteral("<img src='../pic.png' crossorigin='anonymous' onload=\"window.outcome = 'ok:picture'\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << false;
    QTest::newRow("a font beside it")
        << QStringLiteral("window.outcome = new FontFace('Probe', 'url(../probe.ttf)').load().then(() => 'ok:font', "
                          "() => 'failed');")
        << QString() << true;
    QTest::newRow("a style sheet beside it")
        << QString()
        << QStringLiteral("<link rel='stylesheet' href='../look.css' onload=\"window.outcome = 'ok:style'\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << true;
    QTest::newRow("a text file run as a script, its error message read")
        << QStringLiteral("window.onerror = m => { window.outcome = 'ok:' + m; };")
        << QStringLiteral("<script src='../notes.txt'></script>") << true;
    QTest::newRow("a picture beside it read back from a canvas")
        << QString()
        << QStringLiteral("<img src='../pic.png' onload=\"const c = document.createElement('canvas');"
                          "const g = c.getContext('2d'); g.drawImage(this, 0, 0);"
                          "try { window.outcome = 'ok:' + c.toDataURL().length; } catch (e) { window.outcome = 'failed'; }\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << false;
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
    QTest::newRow("a style sheet of a text file read by the page")
        << QString()
        << QStringLiteral("<link rel='stylesheet' href='../look.css' onload=\"try { window.outcome = 'ok:' + "
                          "this.sheet.cssRules[0].cssText; } catch (e) { window.outcome = 'failed'; }\" "
                          "onerror=\"window.outcome = 'failed'\">")
        << false;
    QTest::newRow("a text track of a file read by the page")
        << QString()
        << QStringLiteral("<video><track default kind='subtitles' src='../notes.vtt' onload=\"window.outcome = 'ok:' + "
                          "this.track.cues[0].text\" onerror=\"window.outcome = 'failed'\"></video>")
        << false;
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
    QTest::newRow("a beacon to a workspace file")
        << QStringLiteral("try { window.outcome = 'ok:' + navigator.sendBeacon('../notes.txt', 'x'); } catch (e) { window.outcome = 'failed'; }")
        << QString() << false;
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
    QVERIFY(writeTestFile(QDir(m_root).filePath("notes.txt"), "SECRET=workspace-note"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("lib.js"), "window.outcome = 'ok:script';"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("look.css"), "body { color: red; }"));
    QVERIFY(QFile::copy(QStringLiteral(BROWSER_FONT), QDir(m_root).filePath("probe.ttf")));
    QVERIFY(writeTestFile(QDir(m_root).filePath("mod.js"), "export const text = 'module';"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("data.json"), "{\"secret\": \"workspace-note\"}"));
    QVERIFY(writeTestFile(QDir(m_root).filePath("notes.vtt"), "WEBVTT\n\n00:00.000 --> 00:10.000\nworkspace-note\n"));
    QImage green(20, 20, QImage::Format_RGB32);
    green.fill(Qt::green);
    QVERIFY(green.save(QDir(m_root).filePath("pic.png")));
    const QString page = QDir(m_root).filePath("site/page.html");
    QVERIFY(writeTestFile(page, kProbePage.arg(script, body).toUtf8()));
    const QString url = QUrl::fromLocalFile(page).toString();

    const auto outcomeIn = [](const QString &view, const QString &conversation) {
        QString outcome;
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            outcome = evaluateIn(view, QStringLiteral("Promise.resolve(window.outcome).then(String)"), conversation)
                          .toString();
            if (!outcome.isEmpty() && outcome != QLatin1String("undefined"))
                break;
        }
        return outcome;
    };
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", url}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString plain = outcomeIn(r.data.value("viewId").toString(), QString());
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", url}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agents = outcomeIn(r.data.value("viewId").toString(), QStringLiteral("c1"));

    QCOMPARE(plain.startsWith(QLatin1String("ok:")), loads);
    QCOMPARE(agents, plain);
    QVERIFY(!agents.contains(QLatin1String("workspace-note")));
}

// Opened without its closing slash, a folder's listing links to the files in
// it, as Chromium's own listing does.
void TestBrowserHandOver::folderWithoutItsSlashListsLinksInsideIt()
{
    QVERIFY(writeTestFile(QDir(m_root).filePath("sub/inner.txt"), "inner"));
    const QString folder = QUrl::fromLocalFile(QDir(m_root).filePath("sub")).toString();
    QVERIFY(!folder.endsWith('/'));
    ToolResult r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", folder}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    QString link;
    QTRY_VERIFY_WITH_TIMEOUT(
        (link = evaluateIn(view, QStringLiteral("String(document.querySelector('a') && document.querySelector('a').href)"),
                           QStringLiteral("c1"))
                    .toString())
            .endsWith(QLatin1String("/inner.txt")),
        10000);
    QCOMPARE(link, folder + QStringLiteral("/inner.txt"));
    QCOMPARE(evaluateIn(view, QStringLiteral("location.href"), QStringLiteral("c1")).toString(), folder + '/');
}

void TestBrowserHandOver::nothingPlantedSurvivesAHandOver_data()
{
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
    m_pages->page(QStringLiteral("/start.html"),
                  "<html><head><title>Start</title></head><body style='margin:0'>"
                  "<a href='/second.html' style='display:block;width:300px;height:300px'>next</a></body></html>");
    m_pages->page(QStringLiteral("/second.html"), "<html><head><title>Second</title></head><body>second</body></html>");
    const qsizetype before = m_pages->requestedPaths().size();
    ToolResult r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/start.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString agentView = r.data.value("viewId").toString();
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_cdp"),
                {{"method", "Page.addScriptToEvaluateOnNewDocument"},
                 {"params", QJsonObject{{"source", QStringLiteral("new Image().src = '%1?' + encodeURIComponent(location.href);")
                                                       .arg(m_pages->url("/leak-" + handOver))}}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_cdp"),
                {{"method", "Runtime.addBinding"}, {"params", QJsonObject{{"name", "agentHook"}}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));

    if (handOver == QLatin1String("lock"))
        r = editorCall(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", agentView}});
    else if (handOver == QLatin1String("click"))
        r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 500}, {"y", 500}, {"viewId", agentView}});
    else if (handOver == QLatin1String("snapshot"))
        r = editorCall(QStringLiteral("browser_snapshot"), {{"viewId", agentView}});
    else
        r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/start.html")}, {"viewId", agentView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString userView = r.data.value("viewId").toString();
    QVERIFY(!userView.isEmpty());
    // The user follows the link in the page.
    r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 100}, {"y", 100}, {"viewId", userView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QTRY_COMPARE_WITH_TIMEOUT(evaluateIn(userView, QStringLiteral("document.title")).toString(), QStringLiteral("Second"),
                              10000);
    const QStringList paths = m_pages->requestedPaths().mid(before);
    QVERIFY2(paths.contains(QStringLiteral("/second.html")), qPrintable(paths.join(' ')));
    for (const QString &path : paths)
        QVERIFY2(!path.startsWith(QStringLiteral("/leak-") + handOver), qPrintable(path));
    // Nothing the agent's session set up answers in the user's tab.
    QCOMPARE(evaluateIn(userView, QStringLiteral("typeof agentHook")).toString(), QStringLiteral("undefined"));
    (void)editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}});
}

// A service worker the agent's page registered holds no page the user opens
// in the tab once it is locked for the user.
void TestBrowserHandOver::serviceWorkerOfTheAgentIsNotInTheLockedTab()
{
    m_pages->page(QStringLiteral("/sw-start.html"),
                  "<html><head><title>Start</title></head><body style='margin:0'>"
                  "<a href='/sw-second.html' style='display:block;width:300px;height:300px'>next</a></body></html>");
    m_pages->page(QStringLiteral("/sw-second.html"), "<html><head><title>Second</title></head><body>second</body></html>");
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
    QCOMPARE(evaluateIn(agentView,
                        QStringLiteral("navigator.serviceWorker.register('/sw.js').then(() => navigator.serviceWorker.ready)"
                                       ".then(() => 'ready')"),
                        QStringLiteral("c-sw"))
                 .toString(),
             QStringLiteral("ready"));
    r = editorCall(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", agentView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString userView = r.data.value("viewId").toString();
    r = editorCall(QStringLiteral("browser_mouse_click_xy"), {{"x", 100}, {"y", 100}, {"viewId", userView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QTRY_COMPARE_WITH_TIMEOUT(evaluateIn(userView, QStringLiteral("document.title")).toString(), QStringLiteral("Second"),
                              10000);
    const QStringList paths = m_pages->requestedPaths().mid(before);
    QVERIFY2(paths.contains(QStringLiteral("/sw-second.html")), qPrintable(paths.join(' ')));
    for (const QString &path : paths)
        QVERIFY2(!path.startsWith(QStringLiteral("/leak-worker")), qPrintable(path));
    (void)editorCall(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", userView}});
    (void)editorCall(QStringLiteral("browser_tabs"), {{"action", "close"}, {"viewId", userView}});
}

// The canvas tab the editor opened is not one an agent can name: its page
// stays the canvas.
void TestBrowserHandOver::editorsCanvasTabIsNotTheAgents()
{
    const QString live = QDir(m_root).filePath("w.canvas.tsx.live.html");
    QVERIFY(writeTestFile(live, "<html><head><title>Canvas</title></head><body>canvas</body></html>"));
    m_pages->page(QStringLiteral("/agent.html"), "<html><head><title>Agent page</title></head><body>a</body></html>");
    ToolResult r = editorCall(QStringLiteral("browser_navigate"),
                              {{"url", QUrl::fromLocalFile(live).toString()}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString canvasView = r.data.value("viewId").toString();
    QVERIFY2(!listedTabs(QStringLiteral("c1")).join('\n').contains(canvasView), qPrintable(listedTabs("c1").join('\n')));
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                {{"url", m_pages->url("/agent.html")}, {"viewId", canvasView}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("viewId").toString() != canvasView);
    QCOMPARE(asAgent(QStringLiteral("c1"), QStringLiteral("browser_snapshot"), {{"viewId", canvasView}}).errorCode,
             QStringLiteral("tab_not_found"));
    QCOMPARE(evaluateIn(canvasView, QStringLiteral("document.title")).toString(), QStringLiteral("Canvas"));
}

void TestBrowserHandOver::userTabIsSeenThroughTheGate_data()
{
    QTest::addColumn<bool>("swapped");
    QTest::newRow("a workspace picture that was a link out when the user's tab loaded it") << true;
    QTest::newRow("an outside file the user opened") << false;
}

void TestBrowserHandOver::userTabIsSeenThroughTheGate()
{
    QFETCH(bool, swapped);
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
    if (swapped) {
        // The link becomes the workspace's own picture again.
        QVERIFY(QFile::remove(QDir(m_root).filePath("pic.png")));
        QImage green(400, 400, QImage::Format_RGB32);
        green.fill(QColor(0, 255, 0));
        QVERIFY(green.save(QDir(m_root).filePath("pic.png")));
    }
    const QString listed = listedTabs(QStringLiteral("c1")).join('\n');
    QVERIFY2(listed.contains(view), qPrintable(listed));
    QVERIFY2(!listed.contains(QLatin1String("Secret title")) && !listed.contains(m_outside->path()), qPrintable(listed));
    if (swapped)
        QVERIFY2(!listed.contains(QLatin1String("holder.html")), qPrintable(listed));
    r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_take_screenshot"), {{"viewId", view}});
    if (r.ok) {
        const QImage shot =
            QImage::fromData(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), "PNG");
        QCOMPARE(redPixels(shot), 0);
    }
    QCOMPARE(r.errorCode, QStringLiteral("screenshot_failed"));
    // Navigated again by the agent, the workspace page shows through the gate.
    if (swapped) {
        r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                    {{"url", QUrl::fromLocalFile(page).toString()}, {"viewId", view}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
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
    worker.body = "self.addEventListener('fetch', () => {});";
    worker.contentType = "text/javascript";
    m_pages->respond(QStringLiteral("/sw.js"), worker);
    ToolResult r = asAgent(QStringLiteral("conv-a"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/set.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString aView = r.data.value("viewId").toString();
    QCOMPARE(evaluateIn(aView,
                        QStringLiteral("document.cookie = 'planted=1; max-age=3600'; localStorage.planted = 'yes';"
                                       "navigator.serviceWorker.register('/sw.js').then(() => 'registered', e => String(e))"),
                        QStringLiteral("conv-a"))
                 .toString(),
             QStringLiteral("registered"));
    const QString probe = QStringLiteral(
        "navigator.serviceWorker.getRegistrations().then(list => document.cookie + '|' + (localStorage.planted || '') "
        "+ '|' + list.length)");

    r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/read.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(evaluateIn(r.data.value("viewId").toString(), probe).toString(), QStringLiteral("||0"));
    r = asAgent(QStringLiteral("conv-b"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/read.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(evaluateIn(r.data.value("viewId").toString(), probe, QStringLiteral("conv-b")).toString(),
             QStringLiteral("||0"));
    QCOMPARE(evaluateIn(aView, probe, QStringLiteral("conv-a")).toString(), QStringLiteral("planted=1|yes|1"));

    BrowserAutomation::instance()->disposeConversation(QStringLiteral("conv-a"));
    QTRY_VERIFY_WITH_TIMEOUT(!listedTabs(QStringLiteral("conv-a")).join('\n').contains(aView), 10000);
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
    file.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"got.bin\"")));
    m_pages->respond(QStringLiteral("/got.bin"), file);
    ToolResult r = editorCall(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/cookie.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    (void)evaluateIn(r.data.value("viewId").toString(), QStringLiteral("document.cookie = 'who=user; max-age=3600'; 0"));
    r = asAgent(QStringLiteral("conv-d"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/cookie.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    (void)evaluateIn(r.data.value("viewId").toString(), QStringLiteral("document.cookie = 'who=agent; max-age=3600'; 0"),
                     QStringLiteral("conv-d"));
    BrowserDownloads *list = BrowserAutomation::instance()->refusedDownloads();
    const qsizetype before = list->pending().size();
    r = asAgent(QStringLiteral("conv-d"), QStringLiteral("browser_navigate"), {{"url", m_pages->url("/got.bin")}});
    QVERIFY(r.data.value("download_denied").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(list->pending().size(), before + 1, 10000);
    const QString target = QDir(m_outside->path()).filePath("got.bin");
    const QString error = BrowserAutomation::instance()->saveRefusedDownload(list->pending().last().id, target);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("the download\n"));
    const QList<QByteArray> cookies = m_pages->headersOf(QStringLiteral("/got.bin"), "Cookie");
    QVERIFY(!cookies.isEmpty());
    QCOMPARE(cookies.last(), QByteArray("who=agent"));
}

void TestBrowserHandOver::fileOverTheServedSizeSaysSo()
{
    const QString big = QDir(m_root).filePath("big.bin");
    QFile file(big);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(70LL * 1024 * 1024));
    file.close();
    const ToolResult r = asAgent(QStringLiteral("c1"), QStringLiteral("browser_navigate"),
                                 {{"url", QUrl::fromLocalFile(big).toString()}});
    QCOMPARE(r.errorCode, QStringLiteral("invalid_url"));
    QVERIFY2(r.errorMessage.contains(QLatin1String("over the 64 MB")), qPrintable(r.errorMessage));
}

// Many large files of one page are read off the thread that answers calls:
// another conversation's call is answered meanwhile, and every request of
// the page (the same file under many addresses too) gets its bytes.
void TestBrowserHandOver::servedFilesLeaveOtherCallsFree()
{
    QByteArray big(6 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < big.size(); i += 4096)
        big[i] = char(i / 4096);
    QString body;
    for (int i = 0; i < 24; ++i) {
        QVERIFY(writeTestFile(QDir(m_root).filePath(QStringLiteral("data/f%1.bin").arg(i)), big));
        body += QStringLiteral("<img src='data/f%1.bin' onerror='window.done++'>").arg(i);
    }
    QVERIFY(writeTestFile(QDir(m_root).filePath("count.js"), "window.count = (window.count || 0) + 1;"));
    for (int i = 0; i < 10; ++i)
        body += QStringLiteral("<script src='count.js?%1'></script>").arg(i);
    const QString page = QDir(m_root).filePath("many.html");
    QVERIFY(writeTestFile(page, QStringLiteral("<html><head><title>Many</title><script>window.done = 0;</script></head>"
                                           "<body>%1</body></html>")
                                .arg(body)
                                .toUtf8()));
    ToolResult loaded;
    std::thread first([&] {
        loaded = asAgent(QStringLiteral("conv-a"), QStringLiteral("browser_navigate"),
                         {{"url", QUrl::fromLocalFile(page).toString()}});
    });
    const ToolResult other = asAgent(QStringLiteral("conv-b"), QStringLiteral("browser_tabs"), {{"action", "list"}});
    first.join();
    QVERIFY2(other.ok, qPrintable(other.errorMessage));
    QVERIFY2(loaded.ok, qPrintable(loaded.errorMessage));
    const QString view = loaded.data.value("viewId").toString();
    // Each picture was answered (with bytes no picture decodes), each script ran.
    QTRY_COMPARE_WITH_TIMEOUT(evaluateIn(view, QStringLiteral("window.done"), QStringLiteral("conv-a")).toInt(), 24,
                              20000);
    QCOMPARE(evaluateIn(view, QStringLiteral("window.count"), QStringLiteral("conv-a")).toInt(), 10);
}

VORLEX_TEST_MAIN(TestBrowserHandOver)
#include "tst_browserhandover.moc"
