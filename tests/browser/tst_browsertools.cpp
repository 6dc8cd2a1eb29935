/*
 * Drives a real Chromium through the browser tools against pages from a local test server, and
 * checks the tools' answers against what the pages themselves recorded. The helpers go through
 * call(), which invokes the BrowserAutomation singleton; evaluate() reads page state back with a
 * raw command, and refFor() picks element references out of a snapshot's outline. initTestCase()
 * points the singleton at the test's profile, event bus and workspace, and the tests then share
 * one browser. They run in declaration order and build on each other: snapshotHandsOutReferences()
 * stores the outline in m_yaml that the click, typing and select tests use, so tests that open
 * tabs close them again. Some tests look below the tools at the engine's own tab records, and the
 * last one kills the browser.
 */
#include "core/browser/browserengine.h"
#include "core/events/eventbus.h"

#include "tests/browser/browseraccess.h"
#include "tests/browser/browsertestutil.h"
#include "tests/support/testenv.h"

#include <QImage>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads a file from the test's data folder, whose path is compiled in through BROWSER_TEST_DIR. A
// file that cannot be opened gives an empty array and no error, so a wrong name shows up later as
// an empty page.
QByteArray fixture(const QString &name)
{
    // BROWSER_TEST_DIR is joined to the next literal by the preprocessor, so it has to be a string
    // literal itself; a variable would not compile here.
    QFile file(QStringLiteral(BROWSER_TEST_DIR "/data/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Invokes a tool as a caller that belongs to no conversation. Tests that need a conversation call
// invoke() themselves with a BrowserAgentCall as the third argument.
ToolResult call(const QString &name, const QJsonObject &args = {})
{
    // The result is handed back unchecked: callers look at ok, status, errorCode and errorMessage
    // themselves, since many tests want the failure.
    return BrowserAutomation::instance()->invoke(name, args);
}

// The index browser_tabs lists the tab of `viewId` at, or -1.
int tabIndexOf(const QString &viewId)
{
    // Asks the browser anew on each use, because an index holds only until a tab is opened or
    // closed. The array comes back by value, so the loop keeps it alive although the result it was
    // taken from is already gone.
    for (const QJsonValue &tab : call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray())
        if (tab.toObject().value("viewId").toString() == viewId)
            return tab.toObject().value("index").toInt();
    // The result -1 doubles as the answer for a failed listing, whose data holds no tabs, so
    // callers compare with 0 before they use the index.
    return -1;
}

// Closes the tab `*view` names when the test ends, if one was opened.
auto closingTabOf(const QString *view)
{
    // Holds the pointer and reads the string only when the scope ends, so the guard may be made
    // before the tab is opened. The string must be declared ahead of the guard, because locals are
    // destroyed in reverse order.
    return qScopeGuard([view] {
        // The emptiness check matters because a listed tab without a viewId would also read as an
        // empty string and match. With no tab opened yet, nothing is closed.
        if (const int index = tabIndexOf(*view); !view->isEmpty() && index >= 0)
            (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}});
    });
}

// The value of a script in the current tab, asked through the raw command.
QJsonValue evaluate(const QString &expression, const QString &viewId = QString())
{
    // With returnByValue arrays and objects come back as JSON; without it the browser would answer
    // with a handle to the object, and reading window.log would yield nothing.
    QJsonObject args{{"method", "Runtime.evaluate"},
                     {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
    // Left out when empty, so that the call goes to the current tab as any call naming no tab
    // does.
    if (!viewId.isEmpty())
        args.insert("viewId", viewId);
    // The call is not checked here. A failure ends as an undefined value, which reads as an empty
    // string, 0, false or an empty array in the callers' conversions.
    const ToolResult r = call(QStringLiteral("browser_cdp"), args);
    // The first "result" is the tool's own entry, the second is the object the protocol wraps the
    // script's value in, and "value" is the value itself. A missing step gives an empty object, so
    // the chain cannot fail halfway.
    return r.data.value("result").toObject().value("result").toObject().value("value");
}

// The current tab's window.log as strings. The pages fill that array from their own event
// handlers, so it shows what reached the page and not what the tool claims to have done.
QStringList pageLog()
{
    // Stays empty when window.log is missing, since an undefined value converts to an empty array.
    QStringList out;
    for (const QJsonValue &v : evaluate(QStringLiteral("window.log")).toArray())
        out.append(v.toString());
    // The order is the page's order of events, though the callers mostly ask only whether an entry
    // is present or how often.
    return out;
}

// Empties the log and takes the focus off whatever has it, so that a key pressed next goes to the
// body and is logged as such. The closing 0 gives the script a plain value to return.
void clearLog()
{
    (void)evaluate(QStringLiteral("window.log = []; document.activeElement && document.activeElement.blur(); 0"));
}

// The reference a snapshot line hands out for an element of that role and name.
QString refFor(const QString &yaml, const QString &role, const QString &name)
{
    // Role and name are escaped because they are data and may hold characters with a meaning in
    // patterns. Both go in through one arg() call, so a percent sign in the first is not taken for
    // the second's place. The multiline option lets ^ and $ match at each line: from "  - button
    // [e12]: Press" the capture is "e12", while "Press me" does not match.
    const QRegularExpression line(QStringLiteral("^\\s*- %1 \\[(e\\d+)\\]: %2$")
                                      .arg(QRegularExpression::escape(role), QRegularExpression::escape(name)),
                                  QRegularExpression::MultilineOption);
    // Gives the first match from the top, or an empty string when there is none. Tests check for
    // the empty string with the outline as the failure text, which shows what the snapshot really
    // held.
    return line.match(yaml).captured(1);
}

// The types of the recorded events that start with `prefix`, in the order they were published and
// with repeats kept. The prefix keeps out whatever else travels on the bus.
QStringList busTypes(const QSignalSpy &spy, const QString &prefix)
{
    // Each entry of the spy is the argument list of one signal, and its first argument is the
    // BusEvent; that works only because initTestCase() registers the type.
    QStringList types;
    for (const QList<QVariant> &args : spy)
        if (const auto e = args.at(0).value<BusEvent>(); e.type.startsWith(prefix))
            types.append(e.type);
    // Empty until the first matching event has been delivered, so tests that expect one retry
    // instead of asking once.
    return types;
}

// The payload of the newest event of exactly this type. Newest matters where a test publishes the
// same type more than once and wants the state after the last call.
QJsonObject lastPayload(const QSignalSpy &spy, const QString &type)
{
    // Walks backwards with a signed index: for an empty spy it starts at -1 and the loop body
    // never runs.
    for (qsizetype i = spy.size() - 1; i >= 0; --i) {
        const auto e = spy.at(i).at(0).value<BusEvent>();
        // Compares the whole type, unlike busTypes(), which compares a prefix.
        if (e.type == type)
            return e.payload;
    }
    // An empty object stands for no such event, so a field read from it is empty or false and the
    // comparison after it fails.
    return {};
}

// Finds a port that answers a connection with a refusal: the system picks a free one for a
// listener, which is then closed, so nothing listens there.
quint16 refusedPort()
{
    // Listening without naming a port lets the system choose, which avoids a fixed number that
    // some service on the machine might use.
    QTcpServer probe;
    // Without a listener there is no number to hand out, so port 1 serves in its place.
    if (!probe.listen(QHostAddress::LocalHost))
        return 1;
    // Read before the close, because a closed server reports port 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Test slots run in the order they are declared, and the order carries meaning here: what one test
// leaves in the tabs, in m_view and in m_yaml is the start of the next. A slot ending in _data
// supplies the rows of the slot it is named after, and init() runs before each row.
class TestBrowserTools : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void unknownToolAndSwitchedOff_data();
    void unknownToolAndSwitchedOff();
    void navigateLoadsAndRevealsOnlyWhenAsked();
    void navigateFailures_data();
    void navigateFailures();
    void stalledPageIsNotLoadedByEarlierEvents();
    void tabsAndViewIds();
    void closeWithoutIndexWhenTheCurrentTabIsGone();
    void closeAndSelectActOnTheNamedTab_data();
    void closeAndSelectActOnTheNamedTab();
    void tabWorkedOnIsInFront_data();
    void tabWorkedOnIsInFront();
    void screenshotWithoutWorkspaceKeepsToOwnFolder_data();
    void screenshotWithoutWorkspaceKeepsToOwnFolder();
    void lockPublishesAndShows();
    void snapshotHandsOutReferences();
    void framesOfOtherSitesAreReachable_data();
    void framesOfOtherSitesAreReachable();
    void clicks_data();
    void clicks();
    void clickScrollsAFarElementIntoView();
    void typingAndFilling_data();
    void typingAndFilling();
    void typingIntoAVanishedElementFailsBeforeTyping();
    void selectOptionWithQuotes();
    void keysScrollAndDrag();
    void dragAndDropIsVerified_data();
    void dragAndDropIsVerified();
    void boxAndHighlight();
    void hugeCoordinatesAndUnknownRefs_data();
    void hugeCoordinatesAndUnknownRefs();
    void rawCommand();
    void inputToAClosedTabFails_data();
    void inputToAClosedTabFails();
    void callsNamingNoTabGoBackToTheTabWorkedIn_data();
    void callsNamingNoTabGoBackToTheTabWorkedIn();
    void designModeOnEveryPage();
    void frozenBrowserForgetsNoTab();
    void stalledScriptFailsTheSnapshotAndKeepsReferences();
    void namedKeysDoWhatTheKeyboardDoes_data();
    void namedKeysDoWhatTheKeyboardDoes();
    void pageCannotOpenTabsAtWill();
    void wedgingPagesCostOneCall_data();
    void wedgingPagesCostOneCall();
    void busyTabLeavesOtherTabsFree();
    void brokenPagesAnswerWithTheirState_data();
    void brokenPagesAnswerWithTheirState();
    void outOfMemoryPageAnswersWithItsState();
    void bigScreenshotIsScaledNotBlanked();
    void inputFailsWithWhatHappened_data();
    void inputFailsWithWhatHappened();
    void pointInputSaysWhatIsThere_data();
    void pointInputSaysWhatIsThere();
    void pointInputLooksIntoFramesOfOtherSites_data();
    void pointInputLooksIntoFramesOfOtherSites();
    void frameThatNavigatesAfterTheLookIsNotClicked();
    void busyFrameOfAnotherSiteEndsTheClick();
    void dialogOfATabThePageOpenedIsAnsweredAtOnce_data();
    void dialogOfATabThePageOpenedIsAnsweredAtOnce();
    // Kills the browser: keep it last.
    void browserKilledMidCallIsAnError();

private:
    // Opens the page of frames of other sites in a new tab and waits until
    // each frame has drawn; `view` receives its viewId.
    void openFramesOfOtherSites(QString *view);
    // The origins of the page's site and of the frames' other site.
    QString pageOrigin() const;
    // Both origins name the same server and port and differ only in the host name, which is enough
    // for the browser to treat them as two sites.
    QString otherOrigin() const;

    // Null until initTestCase() has found a Chromium, which is how cleanupTestCase() knows whether
    // there is anything to shut down.
    std::unique_ptr<FakeChromeDir> m_chrome;
    // Serves the pages on 127.0.0.1. Tests add pages of their own while it runs, and registering a
    // path such as /broken.html again for the next row puts that row's content there.
    std::unique_ptr<PageServer> m_pages;
    // The folder where screenshots go while a workspace is set; a test that clears the workspace
    // puts this path back through a guard.
    std::unique_ptr<QTemporaryDir> m_workspace;
    // The singleton is given this object's address, so the bus has to stay alive while tools run.
    EventBus m_bus;
    QString m_view;
    // The interactive outline of the log page. Its references work only while that page stays
    // loaded in its tab, which is why the tests between the snapshot and its last user work in
    // tabs of their own.
    QString m_yaml;
};

// Prepares the browser, the pages and the singleton once for the whole run. A failing check here
// ends the run before any test starts.
void TestBrowserTools::initTestCase()
{
    // Skipping in this slot skips the whole class, and it happens before m_chrome is set, so the
    // cleanup has nothing to wait for.
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    m_chrome = std::make_unique<FakeChromeDir>();
    // A page's script heap held small, so that a page running out of memory
    // does so within a few hundred megabytes on a shared machine.
    m_chrome->useRealChromium(QStringLiteral("--js-flags=--max-old-space-size=256"));
    // The server picks its address when it is made, so the pages are registered with fixed paths
    // and tests build full addresses with url().
    m_pages = std::make_unique<PageServer>();
    // Without a listening server each navigation would fail for a reason that has nothing to do
    // with the tools.
    QVERIFY(m_pages->isListening());
    m_pages->page(QStringLiteral("/log.html"), fixture(QStringLiteral("log.html")));
    // A frame served from the page's own origin, so it runs in the same renderer as the page that
    // holds it.
    m_pages->page(QStringLiteral("/frame.html"), "<html><body><button>Inside</button></body></html>");
    m_pages->page(QStringLiteral("/other.html"), "<html><head><title>Other</title></head><body>other</body></html>");
    m_pages->page(QStringLiteral("/big.html"),
                  "<html><body>" + QByteArray("<p>row of text</p>").repeated(3000) + "</body></html>");
    // The frame inside finishes loading although the document around it never does, so a stopped
    // frame can be told apart from a loaded page.
    m_pages->stalledPage(QStringLiteral("/stalled.html"),
                         "<html><head><title>Stalled</title></head><body><iframe src=\"/frame.html\"></iframe>");
    // Positions are fixed so that tests can click by coordinates: Alert covers y from 10 to 70 and
    // Confirm from 100 to 160, both with x from 10 to 210. The leave handler is kept in
    // window.leave so that a test can take it off again.
    m_pages->page(QStringLiteral("/dialogs.html"),
                  "<html><head><title>Dialogs</title><style>button{position:absolute;left:10px;width:200px;"
                  "height:60px}</style></head><body><button id='a' style='top:10px' onclick=\"alert('hello "
                  "alert')\">Alert</button><button id='c' style='top:100px' onclick=\"window.answer = "
                  "confirm('sure?')\">Confirm</button><script>window.leave = (e) => { e.preventDefault(); "
                  "e.returnValue = ''; }; addEventListener('beforeunload', window.leave);</script></body></html>");
    // The green box calls preventDefault on dragover, which is how a page says it accepts a drop;
    // the blue one does not and so refuses. The drop listener sits on the document and logs the id
    // of whatever took the drop, so a drop in a wrong place would show as well.
    m_pages->page(QStringLiteral("/dnd.html"),
                  "<html><head><title>Drag</title><style>div{position:absolute;width:80px;height:80px;top:50px}"
                  "</style></head><body><div id='card' draggable='true' role='button' aria-label='Card' "
                  "style='left:20px;background:#c33'></div><div id='take' role='button' aria-label='Takes' "
                  "style='left:300px;background:#3c3'></div><div id='refuse' role='button' aria-label='Refuses' "
                  "style='left:600px;background:#33c'></div><script>window.log = [];"
                  "const take = document.getElementById('take'); take.addEventListener('dragover', (e) => "
                  "e.preventDefault()); document.addEventListener('drop', (e) => { e.preventDefault(); "
                  "window.log.push('drop:' + e.target.id); });</script></body></html>");
    // Another site (localhost beside 127.0.0.1): Chromium runs the frame in a
    // renderer of its own. What happens inside is posted to the page.
    QString otherSite = m_pages->url(QStringLiteral("/inner.html"));
    // Only the host changes; the port stays, so the same server answers for both sites.
    otherSite.replace(QStringLiteral("//127.0.0.1:"), QStringLiteral("//localhost:"));
    // Guards against a server address in another form: the replacement would then do nothing, the
    // frame would be of the page's own site, and the tests of foreign frames would prove nothing.
    QVERIFY(otherSite.contains(QLatin1String("//localhost:")));
    // Two pages that differ only in the frame they hold. The frame has a margin of 40, a border of
    // 9 and a padding of 6 and lies under a block 120 high, so a box reported in the frame's own
    // coordinates misses the element by a clear distance.
    for (const auto &[page, framed] :
         {std::pair{"/cross.html", "/inner.html"}, {"/cross-still.html", "/inner-still.html"}})
        m_pages->page(QLatin1String(page),
                      QStringLiteral("<html><head><title>Cross</title></head><body style='margin:0'><div "
                                     "style='height:120px'>top</div><iframe id='f' src='%1' width='600' height='300' "
                                     "style='border:9px solid #888;padding:6px;margin-left:40px'></iframe><script>"
                                     "window.log = []; addEventListener('message', (e) => window.log.push(e.data));"
                                     "</script></body></html>")
                          .arg(QString(otherSite).replace(QLatin1String("/inner.html"), QLatin1String(framed)))
                          .toUtf8());
    // Each control reports to the holding page with postMessage, the one way open to a document of
    // another site. The block of 900 px pushes the last button below the frame's 300 px, so
    // reaching it needs scrolling inside the frame.
    const QByteArray inner =
        "<html><head><title>Inner</title></head><body style='margin:0'><div style='height:50px'></div>"
        "<script>const say = (t) => parent.postMessage(t, '*');</script>"
        "<button style='margin-left:70px' onclick=\"say('inner:click')\">Inner press</button>"
        "<form onsubmit=\"say('inner:submit:' + this.elements[0].value); return false\">"
        "<input aria-label='Inner field' oninput=\"say('inner:input:' + this.value)\"></form>"
        "<select aria-label='Inner pick' onchange=\"say('inner:pick:' + this.value)\"><option>one</option>"
        "<option>two</option></select><div style='height:900px'></div>"
        "<button onclick=\"say('inner:far')\">Inner far</button></body></html>";
    // The second page is made from the same bytes with a script put in before the body, so the two
    // frames behave alike apart from the replaced requestAnimationFrame.
    m_pages->page(QStringLiteral("/inner.html"), inner);
    // A frame whose script never lets an animation frame come.
    m_pages->page(QStringLiteral("/inner-still.html"),
                  QByteArray(inner).replace("<body", "<script>window.requestAnimationFrame = () => 0;</script><body"));
    // The part after # picks the page to open, so one opener serves the alert, confirm and prompt
    // rows. The window opens from a click handler because browsers block one that no user action
    // asked for.
    m_pages->page(QStringLiteral("/opens.html"),
                  "<html><head><title>Opens</title></head><body style='margin:0'><div style='width:300px;"
                  "height:300px' onclick=\"window.open('/asks-' + location.hash.slice(1) + '.html')\">open</div>"
                  "</body></html>");
    // The script runs while the document is still being parsed, so the dialog is up before the
    // page has loaded. The title then records the answer: a dismissed confirm returns false and
    // gives "answered false".
    for (const char *kind : {"alert", "confirm", "prompt"})
        m_pages->page(QStringLiteral("/asks-%1.html").arg(QLatin1String(kind)),
                      QStringLiteral("<html><head><title>Asking</title></head><body><script>const answer = "
                                     "%1('asked by the new tab'); document.title = 'answered ' + answer;</script>"
                                     "</body></html>")
                          .arg(QLatin1String(kind))
                          .toUtf8());
    // Tries to open a hundred windows with no click behind them and counts those it got, so the
    // page itself testifies how many were let through.
    m_pages->page(QStringLiteral("/popups.html"),
                  "<html><head><title>Popups</title></head><body><script>let n = 0; for (let i = 0; i < 100; ++i) "
                  "if (window.open('about:blank')) ++n; window.opened = n;</script></body></html>");
    // Records each keydown as key, code, key code, ctrl and shift joined by bars, so ctrl+a reads
    // "a|KeyA|65|ctrl|". The listener runs in the capture phase and sees the key before the
    // focused field does. The extra field after the textarea gives Tab somewhere to go.
    m_pages->page(QStringLiteral("/keys.html"),
                  "<html><head><title>Keys</title></head><body><form id='form' onsubmit='window.submitted = true; "
                  "return false'><input id='field'></form><textarea id='area'></textarea><input id='after'><script>"
                  "window.keys = []; document.addEventListener('keydown', (e) => window.keys.push([e.key, e.code, "
                  "e.keyCode, e.ctrlKey ? 'ctrl' : '', e.shiftKey ? 'shift' : ''].join('|')), true);</script>"
                  "</body></html>");
    // A fresh folder that is deleted with the object, so screenshots of one run never mix with
    // those of another.
    m_workspace = std::make_unique<QTemporaryDir>();
    BrowserAutomation *browser = BrowserAutomation::instance();
    // The profile folder also identifies the browser's processes: tests find them with
    // processesOnProfile() to stop or kill them, and the cleanup waits until none is left.
    browser->setProfileDir(m_chrome->profile());
    browser->setEventBus(&m_bus);
    browser->setWorkspaceRoot(m_workspace->path());
    // A signal spy stores arguments as variants, and the tests take a BusEvent back out of them,
    // which needs the type known to Qt's type system.
    qRegisterMetaType<BusEvent>();
}

// Shuts the browser down and then waits for its processes to be gone, so that none outlives the
// test or still writes to the profile while the folder is removed.
void TestBrowserTools::cleanupTestCase()
{
    // Reached with a null pointer when the run was skipped for want of a browser.
    if (!m_chrome)
        return;
    BrowserAutomation::instance()->shutdown();
    // A browser ends in several processes over some time, so the check is repeated for up to 15
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
}

// Runs before each test and each data row. The switched-off rows turn the tools off and do not
// turn them on again, so without this the following tests would get browser_unavailable.
void TestBrowserTools::init()
{
    BrowserAutomation::setEnabled(true);
}

// The rows fix the order of the checks: whether the name exists comes before whether the tools are
// on. The unknown name gives 404 even while switched off, and only a listed name gives 503.
void TestBrowserTools::unknownToolAndSwitchedOff_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    // The blanks belong to the name: tool names are matched as given, so this is not browser_tabs.
    QTest::newRow("name with blanks, switched off") << " browser_tabs " << false << 404 << "tool_not_found";
    QTest::newRow("empty name") << "" << true << 404 << "tool_not_found";
    QTest::newRow("listed name, switched off") << "browser_snapshot" << false << 503 << "browser_unavailable";
}

void TestBrowserTools::unknownToolAndSwitchedOff()
{
    QFETCH(QString, name);
    QFETCH(bool, enabled);
    QFETCH(int, status);
    QFETCH(QString, code);
    // Set after init() has turned the tools on, so each row starts from its own setting.
    BrowserAutomation::setEnabled(enabled);
    const ToolResult r = call(name, {{"action", "list"}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    // The message has to repeat the name exactly as it was given, blanks included, which shows the
    // caller what was really asked for.
    if (code == QLatin1String("tool_not_found"))
        QCOMPARE(r.errorMessage, QStringLiteral("Unknown zoveva-vav-izuruve tool: %1").arg(name));
}

// A navigation without a position loads the page quietly; with one it also publishes
// browser.reveal carrying the tab, the position and the address.
void TestBrowserTools::navigateLoadsAndRevealsOnlyWhenAsked()
{
    // Made before the calls, since a spy records only what is published after it exists.
    QSignalSpy spy(&m_bus, &EventBus::eventPublished);
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("loaded").toBool());
    // Kept so that the second navigation can name the tab and prove that it stays in it.
    m_view = r.data.value("viewId").toString();
    QVERIFY(m_view.startsWith(QLatin1String("tab-")));
    QCOMPARE(evaluate(QStringLiteral("document.title")).toString(), QStringLiteral("Fixture"));
    // Gives queued deliveries a turn before the absence of the event is checked; otherwise a
    // reveal still on its way would go unnoticed.
    QCoreApplication::processEvents();
    QVERIFY(!busTypes(spy, QStringLiteral("browser.")).contains(QStringLiteral("browser.reveal")));

    r = call(QStringLiteral("browser_navigate"),
             {{"url", m_pages->url("/log.html")}, {"position", "side"}, {"viewId", m_view}});
    QVERIFY(r.ok);
    // A known viewId is reused: the page loads in that tab and no other is opened.
    QCOMPARE(r.data.value("viewId").toString(), m_view);
    // Retried, because the event may arrive only after the call has returned.
    QTRY_VERIFY(busTypes(spy, QStringLiteral("browser.")).contains(QStringLiteral("browser.reveal")));
    const QJsonObject reveal = lastPayload(spy, QStringLiteral("browser.reveal"));
    QCOMPARE(reveal.value("viewId").toString(), m_view);
    QCOMPARE(reveal.value("position").toString(), QStringLiteral("side"));
    QCOMPARE(reveal.value("url").toString(), m_pages->url("/log.html"));
}

// The first three rows are refused before a page is touched and give 400; only the last reaches
// the network, and it passes on the browser's own error text with 502.
void TestBrowserTools::navigateFailures_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("blank url") << "   " << 400 << "invalid_input" << "url is required";
    QTest::newRow("javascript scheme") << "javascript:alert(1)" << 400 << "invalid_url"
                                       << "Only http(s), file, about, and data URLs are allowed.";
    QTest::newRow("ftp scheme") << "ftp://127.0.0.1/x" << 400 << "invalid_url"
                                << "Only http(s), file, about, and data URLs are allowed.";
    // The port is looked up while the rows are built, shortly before the row uses it.
    QTest::newRow("refused port") << QStringLiteral("http://127.0.0.1:%1/").arg(refusedPort()) << 502
                                  << "navigate_failed" << "net::ERR_CONNECTION_REFUSED";
}

// Status, code and message are all compared, because callers see each of them and may act on any.
void TestBrowserTools::navigateFailures()
{
    QFETCH(QString, url);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", url}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(r.errorMessage, message);
}

void TestBrowserTools::stalledPageIsNotLoadedByEarlierEvents()
{
    // The fixture's own load and its frame's stop come before; the stalled
    // page's frame finishes while the page itself never does.
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}});
    // A finished load comes first on purpose, so that its events lie behind the next navigation
    // and could be mistaken for that page's own.
    QVERIFY(r.ok);
    QElapsedTimer timer;
    timer.start();
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/stalled.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // A page that does not finish is no failure: the call succeeds and says loaded is false,
    // leaving the caller to work with what is there.
    QCOMPARE(r.data.value("loaded").toBool(), false);
    // Shows that the call really waited for the load. Had it taken an earlier page's event for
    // this one's, it would have come back much sooner.
    QVERIFY(timer.elapsed() >= 7000);
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}});
    // Leaves the tab on a fully loaded log page, which tabsAndViewIds() later recognises by the
    // title "Fixture".
    QVERIFY(r.data.value("loaded").toBool());
}

// Walks through the four tab actions with good and bad arguments. The count taken after the first
// new tab is the measure at the end: the tab opened on the way has to be closed again.
void TestBrowserTools::tabsAndViewIds()
{
    ToolResult r = call(QStringLiteral("browser_tabs"), {{"action", "new"}});
    QVERIFY(r.ok);
    const QString fresh = r.data.value("viewId").toString();
    r = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    // A new tab becomes the current one.
    QCOMPARE(r.data.value("current").toString(), fresh);
    const QJsonArray listed = r.data.value("tabs").toArray();
    const int count = int(listed.size());
    // At least the new tab and the one used by the tests before it; the selection below needs one
    // that is not the new one.
    QVERIFY(count >= 2);

    // Indexes that are no whole number in range never pick some other tab.
    for (const QJsonValue &index : {QJsonValue(1e20), QJsonValue(-1), QJsonValue(0.5), QJsonValue(QStringLiteral("0")),
                                    QJsonValue(count)}) {
        // The cases are a number beyond the integer range, a negative, a fraction, a number given
        // as text, and one past the last: with 3 tabs the valid indexes are 0 to 2 and 3 is
        // refused. A careless conversion would turn 0.5 or the text into tab 0.
        r = call(QStringLiteral("browser_tabs"), {{"action", "select"}, {"index", index}});
        QVERIFY(!r.ok);
        QCOMPARE(r.errorMessage, QStringLiteral("Tab index is out of range."));
    }
    r = call(QStringLiteral("browser_tabs"), {{"action", "select"}});
    QCOMPARE(r.errorMessage, QStringLiteral("index is required for select."));
    r = call(QStringLiteral("browser_tabs"), {{"action", "shuffle"}});
    QCOMPARE(r.errorMessage, QStringLiteral("action must be list, new, close, or select."));
    // Finds the first listed tab that is not the new one. The condition on `other` stops later
    // tabs from replacing it.
    int other = -1;
    for (const QJsonValue &tab : listed)
        if (other < 0 && tab.toObject().value("viewId").toString() != fresh)
            other = tab.toObject().value("index").toInt();
    r = call(QStringLiteral("browser_tabs"), {{"action", "select"}, {"index", other}});
    QVERIFY(r.ok);
    const QString first = r.data.value("viewId").toString();
    // Selecting has to report the tab it switched to, not the one that was current.
    QVERIFY(first != fresh);

    // A view id that names no tab: tools fail instead of acting on another
    // page; navigation opens a tab of its own and says which.
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", "tab-deadbeef"}});
    // Reading from a tab that does not exist must not fall back to the current one, or the caller
    // would take another page's content for its own.
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("tab_not_found"));
    r = call(QStringLiteral("browser_navigate"),
             {{"url", m_pages->url("/other.html")}, {"viewId", "tab-deadbeef"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString opened = r.data.value("viewId").toString();
    // The unknown id is not adopted for the new tab, so the caller has to take the id from the
    // answer.
    QVERIFY(opened != first && opened != fresh && opened != QLatin1String("tab-deadbeef"));
    // The tab that was current still shows its old page, which proves that the navigation replaced
    // nothing.
    QCOMPARE(evaluate(QStringLiteral("document.title"), first).toString(), QStringLiteral("Fixture"));
    QCOMPARE(evaluate(QStringLiteral("document.title"), opened).toString(), QStringLiteral("Other"));

    // With neither an index nor a viewId the current tab is closed, which is the one the
    // navigation has just opened.
    r = call(QStringLiteral("browser_tabs"), {{"action", "close"}});
    QVERIFY(r.ok);
    r = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    for (const QJsonValue &tab : r.data.value("tabs").toArray())
        QVERIFY(tab.toObject().value("viewId").toString() != opened);
    const QJsonArray left = r.data.value("tabs").toArray();
    // One tab was opened and one closed since the count was taken, so the numbers match again.
    QCOMPARE(left.size(), qsizetype(count));
    // Closing checks the index as strictly as selecting does, and a refused index closes nothing.
    r = call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", 1e20}});
    QCOMPARE(r.errorMessage, QStringLiteral("Tab index is out of range."));
    m_view = first;
}

// When the current id names a tab that has been closed, a close without an index is refused
// instead of taking whichever tab comes next.
void TestBrowserTools::closeWithoutIndexWhenTheCurrentTabIsGone()
{
    ToolResult r = call(QStringLiteral("browser_tabs"), {{"action", "new"}});
    const QString doomed = r.data.value("viewId").toString();
    r = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    int index = -1;
    // Taken while the doomed tab is still open, so one tab fewer is expected afterwards.
    const QJsonArray before = r.data.value("tabs").toArray();
    for (const QJsonValue &tab : before)
        if (tab.toObject().value("viewId").toString() == doomed)
            index = tab.toObject().value("index").toInt();
    QVERIFY(index >= 0);
    // Closed by index while current: the current id now names nothing.
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}}).ok);
    // Repeats the close without saying which tab. The caller means the one it had, and that one is
    // gone.
    r = call(QStringLiteral("browser_tabs"), {{"action", "close"}});
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("tab_not_found"));
    r = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    // One fewer and not two: the refused close touched no other tab.
    QCOMPARE(r.data.value("tabs").toArray().size(), before.size() - 1);
    // Makes an existing tab current again for the tests that follow.
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "select"}, {"index", 0}}).ok);
}

// A viewId and an index may be given together only when they agree; a conflict is invalid_input
// and an unknown viewId is tab_not_found.
void TestBrowserTools::closeAndSelectActOnTheNamedTab_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("named");    // the tab viewId names: "first", "unknown" or none
    QTest::addColumn<QString>("indexOf");  // the tab index names: "first", "second" or none
    QTest::addColumn<QString>("error");    // the error code, empty when it succeeds
    QTest::newRow("close by viewId while another tab is current") << "close" << "first" << "" << "";
    QTest::newRow("close by viewId and its own index") << "close" << "first" << "first" << "";
    QTest::newRow("close by an unknown viewId") << "close" << "unknown" << "" << "tab_not_found";
    QTest::newRow("close by viewId and another tab's index") << "close" << "first" << "second" << "invalid_input";
    QTest::newRow("select by viewId without an index") << "select" << "first" << "" << "";
    QTest::newRow("select by an unknown viewId") << "select" << "unknown" << "" << "tab_not_found";
    QTest::newRow("select by viewId and another tab's index") << "select" << "first" << "second" << "invalid_input";
}

// A tab named by its view id is the one closed or selected; a name that
// fits no tab, or disagrees with the index, touches none.
void TestBrowserTools::closeAndSelectActOnTheNamedTab()
{
    QFETCH(QString, action);
    QFETCH(QString, named);
    QFETCH(QString, indexOf);
    QFETCH(QString, error);
    // Two tabs are opened so that the named one is never the current one. Were the viewId ignored,
    // the second tab would be hit and the checks at the end would show it.
    const QString first = call(QStringLiteral("browser_tabs"), {{"action", "new"}}).data.value("viewId").toString();
    auto closeFirst = closingTabOf(&first);
    const QString second = call(QStringLiteral("browser_tabs"), {{"action", "new"}}).data.value("viewId").toString();
    // Each tab gets its guard right after it is opened, so a failure in between still closes the
    // first.
    auto closeSecond = closingTabOf(&second);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    ToolResult r = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    QCOMPARE(r.data.value("current").toString(), second);
    const qsizetype count = r.data.value("tabs").toArray().size();

    // Built up piece by piece, because an argument that is present but empty is not the same as
    // one left out.
    QJsonObject args{{"action", action}};
    if (named == QLatin1String("first"))
        args.insert("viewId", first);
    else if (named == QLatin1String("unknown"))
        args.insert("viewId", QStringLiteral("tab-0badc0de"));
    if (!indexOf.isEmpty())
        args.insert("index", tabIndexOf(indexOf == QLatin1String("first") ? first : second));
    // The index is looked up just before this call, after both tabs exist, so that it fits the
    // present list.
    r = call(QStringLiteral("browser_tabs"), args);
    // In the rows that succeed the expected code is the empty string, so one comparison serves
    // both kinds.
    QCOMPARE(r.errorCode, error);
    QCOMPARE(r.ok, error.isEmpty());
    r = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    // Only a close that succeeded may change the number of tabs; a refused close and both outcomes
    // of select leave it as it was.
    const bool closed = action == QLatin1String("close") && error.isEmpty();
    QCOMPARE(r.data.value("tabs").toArray().size(), closed ? count - 1 : count);
    // The first tab is missing from the list exactly when it was closed, and the second has to be
    // there in each row.
    QCOMPARE(tabIndexOf(first) < 0, closed);
    QVERIFY(tabIndexOf(second) >= 0);
    const bool selected = action == QLatin1String("select") && error.isEmpty();
    // A refused call leaves the second tab current, since it was opened last; a successful select
    // moves to the first.
    if (!closed)
        QCOMPARE(r.data.value("current").toString(), selected ? first : second);
}

// Locking sets the state, answers with it and publishes it. The screenshot flag has no effect on
// this tool: the answer holds neither a picture nor a screenshot error.
void TestBrowserTools::lockPublishesAndShows()
{
    QSignalSpy spy(&m_bus, &EventBus::eventPublished);
    ToolResult r = call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"take_screenshot_afterwards", true}});
    QVERIFY(r.ok);
    QVERIFY(r.data.value("locked").toBool());
    QVERIFY(!r.data.contains("screenshot") && !r.data.contains("screenshot_error"));
    // The singleton's own state is asked as well, because the answer alone would not show that the
    // lock was kept.
    QVERIFY(BrowserAutomation::instance()->isLocked());
    QTRY_VERIFY(busTypes(spy, QStringLiteral("browser.")).contains(QStringLiteral("browser.lock")));
    // Waited for first, then read, so the payload is that of the event just seen.
    QCOMPARE(lastPayload(spy, QStringLiteral("browser.lock")).value("locked").toBool(), true);
    // Actions are matched with their case, so a capital letter makes an unknown action.
    r = call(QStringLiteral("browser_lock"), {{"action", "Lock"}});
    QCOMPARE(r.errorMessage, QStringLiteral("action must be lock or unlock."));
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "unlock"}}).ok);
    // Leaves the browser unlocked for the later tests, even though a refused action came in
    // between.
    QVERIFY(!BrowserAutomation::instance()->isLocked());
}

// Takes two snapshots of the log page: the full outline with its references, then the interactive
// one, which also returns the outline before it. The second is what later tests find their
// elements in.
void TestBrowserTools::snapshotHandsOutReferences()
{
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}});
    QVERIFY(r.ok);
    r = call(QStringLiteral("browser_snapshot"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString yaml = r.data.value("yaml").toString();
    // References are numbered from the root, which is the first line and so gets e1.
    QVERIFY2(yaml.startsWith(QLatin1String("- RootWebArea [e1]: Fixture")), qPrintable(yaml.left(200)));
    // Each control has to be found by role and name, because that is how the later tests look them
    // up.
    for (const auto &[role, name] : {std::pair{"textbox", "Name"}, {"textbox", "Notes"}, {"textbox", "Editor"},
                                     {"combobox", "Fruit"}, {"button", "Press"}, {"button", "Far"}})
        QVERIFY2(!refFor(yaml, QLatin1String(role), QLatin1String(name)).isEmpty(), qPrintable(yaml));
    QVERIFY(yaml.contains(QLatin1String("Iframe")));
    // Frames in the page's renderer show their content, with references.
    QVERIFY2(!refFor(yaml, QStringLiteral("button"), QStringLiteral("Inside")).isEmpty(), qPrintable(yaml));
    QVERIFY2(!refFor(yaml, QStringLiteral("button"), QStringLiteral("Written")).isEmpty(), qPrintable(yaml));
    // The count in the answer is compared with the references really written in the outline, so
    // none is handed out unseen or counted twice.
    QCOMPARE(r.data.value("ref_count").toInt(), int(yaml.count(QRegularExpression("\\[e\\d+\\]"))));
    // The earlier outline is sent only when it is asked for, since it can be as long as the new
    // one.
    QVERIFY(!r.data.contains("previous_yaml"));

    r = call(QStringLiteral("browser_snapshot"), {{"interactive", true}, {"includeDiff", true}});
    // What comes back is the last outline as it was given, although this call asks for a different
    // kind.
    QCOMPARE(r.data.value("previous_yaml").toString(), yaml);
    const QString interactive = r.data.value("yaml").toString();
    // Headings cannot be acted on, so they drop out of the interactive outline while the buttons
    // stay.
    QVERIFY(!interactive.contains(QLatin1String("heading")));
    QVERIFY(!refFor(interactive, QStringLiteral("button"), QStringLiteral("Press")).isEmpty());
    m_yaml = interactive;
}

// One row leaves the newer tab open in front, the other closes it; in both the older tab has to be
// shown before it is used.
void TestBrowserTools::tabWorkedOnIsInFront_data()
{
    QTest::addColumn<bool>("closeTheNewer");
    QTest::newRow("behind a newer tab") << false;
    QTest::newRow("left when the front tab closed") << true;
}

// A headless tab behind another draws nothing: its screenshot would never
// come. Whatever tab a call works on is shown first.
void TestBrowserTools::tabWorkedOnIsInFront()
{
    QFETCH(bool, closeTheNewer);
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString older = r.data.value("viewId").toString();
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString newer = r.data.value("viewId").toString();
    // Captures by reference and looks the index up again for each tab, so a tab the test has
    // already closed is simply passed over.
    const auto closeTabs = qScopeGuard([&] {
        for (const QString &view : {newer, older})
            if (const int index = tabIndexOf(view); index >= 0)
                (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}});
    });
    // The tab opened last starts in front, which puts the older one behind it.
    QCOMPARE(evaluate(QStringLiteral("document.visibilityState"), newer).toString(), QStringLiteral("visible"));
    if (closeTheNewer)
        QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tabIndexOf(newer)}}).ok);

    // Working on the older tab brings it to the front. When the newer one has been closed, no
    // other call has brought it there.
    QCOMPARE(evaluate(QStringLiteral("document.visibilityState"), older).toString(), QStringLiteral("visible"));
    r = call(QStringLiteral("browser_take_screenshot"), {{"viewId", older}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // A picture with content proves that the tab was drawn, beyond merely calling itself visible.
    QVERIFY(r.data.value("bytes").toInteger() > 0);
    if (!closeTheNewer)
        QCOMPARE(evaluate(QStringLiteral("document.visibilityState"), newer).toString(), QStringLiteral("visible"));
}

// The rows describe what already lies at the folder's place; `written` says whether a screenshot
// may go there.
void TestBrowserTools::screenshotWithoutWorkspaceKeepsToOwnFolder_data()
{
    QTest::addColumn<QString>("found");
    QTest::addColumn<bool>("written");
    QTest::newRow("none yet") << "" << true;
    QTest::newRow("ours, open to others") << "open" << true;
    QTest::newRow("a link to a folder") << "link" << false;
    QTest::newRow("another account's") << "foreign" << false;
}

// With no workspace a screenshot goes to ".vorlex" in the temporary folder,
// which every account can write to: one made there first by someone else, or
// a link by that name, must get nothing.
void TestBrowserTools::screenshotWithoutWorkspaceKeepsToOwnFolder()
{
    // An empty value means that nothing is prepared, so the tool has to make the folder itself.
    QFETCH(QString, found);
    QFETCH(bool, written);
    const QString temp = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
    // The clean-up below deletes the folder with its content, so the test first makes sure that
    // the path lies inside its own root and is not the machine's shared one.
    QVERIFY2(temp.startsWith(TestEnv::root()), "the test's temporary folder is its own");
    const QString folder = temp + QStringLiteral("/.vorlex");
    // Declared before the clean-up guard, so it still exists while the guard runs and is removed
    // after the link to it.
    QTemporaryDir elsewhere(TestEnv::root() + QStringLiteral("/elsewhere-XXXXXX"));
    // A link is removed as a link: deleting through it would empty the folder it points to. The
    // workspace is put back here too, so that a failed row does not leave later screenshots
    // without one.
    const auto cleanUp = qScopeGuard([&] {
        if (QFileInfo(folder).isSymLink())
            QFile::remove(folder);
        else
            QDir(folder).removeRecursively();
        BrowserAutomation::instance()->setWorkspaceRoot(m_workspace->path());
    });
    if (found == QLatin1String("open")) {
        // The mode is set in a separate step, because the one used at creation is narrowed by the
        // process's umask.
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
    } else if (found == QLatin1String("link")) {
        QVERIFY(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755) == 0);
        QVERIFY(QFile::link(elsewhere.path(), folder));
    } else if (found == QLatin1String("foreign")) {
        // Only root may give a folder to another account, so this row is skipped for anyone else
        // while the other rows still run.
        if (::geteuid() != 0)
            QSKIP("making a folder of another account needs root");
        QVERIFY(QDir().mkpath(folder));
        // Open to all on purpose: writing would succeed, so only a look at the owner can keep the
        // screenshot out.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    }
    // An empty root means no workspace, which sends the screenshot to the temporary folder.
    BrowserAutomation::instance()->setWorkspaceRoot(QString());
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Made on behalf of a conversation, which the plain call() helper does not name.
    r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_take_screenshot"), {},
                                              BrowserAgentCall{QStringLiteral("c1")});
    QCOMPARE(r.ok, written);
    if (written) {
        const QString path = r.data.value("path").toString();
        QVERIFY2(path.startsWith(folder + QStringLiteral("/browser-screenshots/")), qPrintable(path));
        QVERIFY(QFileInfo(path).size() > 0);
        // lstat looks at the name itself, so a link standing in the folder's place would not pass
        // with its target's mode.
        struct stat st {};
        QVERIFY(::lstat(QFile::encodeName(folder).constData(), &st) == 0);
        // The folder has to be open to its owner alone. In the row that starts with 0755 this
        // shows that the mode was narrowed to 0700 and not merely left as found.
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        return;
    }
    // The error names the folder, so the user can see what stands in the way.
    QVERIFY2(r.errorMessage.contains(folder), qPrintable(r.errorMessage));
    if (found == QLatin1String("link")) {
        // Nothing was written through the link, and the mode of the folder behind it is still the
        // 0755 set above: not even the permissions were changed by way of the link.
        QVERIFY(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(elsewhere.path()).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0755));
    } else {
        // The other account's folder stays empty, so nothing was left behind before the refusal.
        QVERIFY(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
}

// Each row names a tool, the element it is used on, and the message the frame sends its page when
// the action has arrived. The message comes from the element's own handler, so it cannot appear
// without the action.
void TestBrowserTools::framesOfOtherSitesAreReachable_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("page");
    QTest::newRow("click a button") << "browser_click" << "button" << "Inner press" << QJsonObject{} << "inner:click" << "/cross.html";
    QTest::newRow("click a button below the frame's fold")
        << "browser_click" << "button" << "Inner far" << QJsonObject{} << "inner:far" << "/cross.html";
    QTest::newRow("fill a field") << "browser_fill" << "textbox" << "Inner field" << QJsonObject{{"value", "filled"}}
                                  << "inner:input:filled" << "/cross.html";
    // Two characters typed one at a time and then Enter: the form reports the field's value when
    // it is submitted, so "ab" also shows that both keys came first.
    QTest::newRow("type key by key and submit")
        << "browser_type" << "textbox" << "Inner field"
        << QJsonObject{{"text", "ab"}, {"slowly", true}, {"submit", true}, {"clear", true}} << "inner:submit:ab" << "/cross.html";
    QTest::newRow("select an option") << "browser_select_option" << "combobox" << "Inner pick"
                                      << QJsonObject{{"values", QJsonArray{"two"}}} << "inner:pick:two" << "/cross.html";
    // The tool only measures; the test then clicks at the middle of the box it reports and expects
    // the same message as from a click by reference.
    QTest::newRow("click where its box says it is")
        << "browser_get_bounding_box" << "button" << "Inner press" << QJsonObject{} << "inner:click" << "/cross.html";
    QTest::newRow("highlight, then click") << "browser_highlight" << "button" << "Inner press"
                                           << QJsonObject{{"durationMs", 200}} << "inner:click" << "/cross.html";
    QTest::newRow("click in a frame that lets no animation frame come")
        << "browser_click" << "button" << "Inner press" << QJsonObject{} << "inner:click" << "/cross-still.html";
}

// A frame of another site runs in a renderer of its own: its content is in
// the snapshot, and its references work like the page's.
void TestBrowserTools::framesOfOtherSitesAreReachable()
{
    QFETCH(QString, tool);
    QFETCH(QString, role);
    QFETCH(QString, name);
    QFETCH(QJsonObject, args);
    QFETCH(QString, expected);
    QFETCH(QString, page);
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url(page)}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // A failed row leaves no tab in front of the ones after it.
    auto closeTab = qScopeGuard([view] {
        if (const int index = tabIndexOf(view); index >= 0)
            (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}});
    });
    // Reaches the engine behind the tools, since whether a frame has a renderer of its own is not
    // part of any tool's answer.
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // Counts the tab's frame records. blocking() hands the lambda's result back to the test, and
    // -1 tells a tab that is gone from one without such frames.
    const auto ownFrames = [d, view] {
        return d->blocking([d, view] {
            TabState *tab = d->engine->tabByView(view);
            return tab ? int(tab->frames.size()) : -1;
        });
    };
    // Otherwise this would test a frame in the page's own renderer; the
    // frame's own renderer starts slowly on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(ownFrames(), 1, 30000);
    // Assigned inside the condition below, so that after the wait it holds the outline in which
    // the frame's last button was found.
    QString yaml;
    QTRY_VERIFY_WITH_TIMEOUT(
        !refFor(yaml = call(QStringLiteral("browser_snapshot"), {{"viewId", view}}).data.value("yaml").toString(), QStringLiteral("button"),
                QStringLiteral("Inner far"))
             .isEmpty(),
        30000);
    // The frame's document has to stand indented beneath its Iframe line, so a reader can tell
    // which content belongs to the frame.
    QVERIFY2(yaml.contains(QRegularExpression("- Iframe \\[e\\d+\\]\n\\s+- RootWebArea \\[e\\d+\\]: Inner")),
             qPrintable(yaml));
    // Taken from the outline that was last read, since the references belong to that snapshot.
    const QString ref = refFor(yaml, role, name);
    QVERIFY2(!ref.isEmpty(), qPrintable(yaml));
    // The script ends in 0, so a number shows that it ran. A failed call would give an undefined
    // value, and the log might still hold old entries.
    QVERIFY(evaluate(QStringLiteral("window.log = []; 0"), view).isDouble());

    QJsonObject callArgs = args;
    // The row's own arguments are kept and the reference and the tab added, so one body serves the
    // different tools.
    callArgs.insert("ref", ref);
    callArgs.insert("viewId", view);
    r = call(tool, callArgs);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    if (tool == QLatin1String("browser_get_bounding_box") || tool == QLatin1String("browser_highlight")) {
        // In the page's coordinates: a click there lands on the element.
        if (tool == QLatin1String("browser_highlight"))
            r = call(QStringLiteral("browser_get_bounding_box"), {{"ref", ref}, {"viewId", view}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // The middle of the reported box, the point farthest from its edges and so the least
        // sensitive to rounding.
        const double x = r.data.value("x").toDouble() + r.data.value("width").toDouble() / 2;
        const double y = r.data.value("y").toDouble() + r.data.value("height").toDouble() / 2;
        // The button lies at least 40 + 9 + 6 + 70 = 125 from the left and 120 + 9 + 6 + 50 = 185
        // from the top of the page. Inside the frame it would be at about 70 and 50, so a box that
        // was not converted is caught here, before the click.
        QVERIFY2(x > 40 + 9 + 6 + 70 && y > 120 + 9 + 6 + 50, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        r = call(QStringLiteral("browser_mouse_click_xy"), {{"x", x}, {"y", y}, {"viewId", view}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
    }
    // Read again on each try below, because the message travels from another process and can
    // arrive after the tool has answered.
    const auto log = [view] { return evaluate(QStringLiteral("window.log"), view).toArray(); };
    QTRY_VERIFY2_WITH_TIMEOUT(log().contains(expected), qPrintable(QJsonDocument(log()).toJson()), 10000);
    // From here the close is part of the test and has to succeed; the guard was only for the rows
    // that fail earlier.
    closeTab.dismiss();
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tabIndexOf(view)}}).ok);
}

// In the expected entries the third part is the DOM's button number, 0 for left, 1 for middle and
// 2 for right, and the last one is 2 for a double click. Middle and right buttons cause no click
// event, so those rows look for auxclick and mousedown.
void TestBrowserTools::clicks_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("doubleClick");
    QTest::addColumn<QString>("expected");
    QTest::newRow("left") << "" << false << "click:btn:0:1";
    // A button name with a capital is not recognised and falls back to the left button instead of
    // being refused.
    QTest::newRow("Right in capitals is left") << "Right" << false << "click:btn:0:1";
    QTest::newRow("right") << "right" << false << "mousedown:btn:2:1";
    QTest::newRow("middle") << "middle" << false << "auxclick:btn:1:1";
    QTest::newRow("double") << "" << true << "dblclick:btn:0:2";
}

void TestBrowserTools::clicks()
{
    QFETCH(QString, button);
    QFETCH(bool, doubleClick);
    QFETCH(QString, expected);
    // Taken from the outline an earlier test stored; the page has not been loaded again since, so
    // the reference still fits.
    const QString ref = refFor(m_yaml, QStringLiteral("button"), QStringLiteral("Press"));
    QVERIFY(!ref.isEmpty());
    clearLog();
    // The blanks around the reference are deliberate: this tool trims them, while browser_scroll
    // does not.
    const ToolResult r = call(QStringLiteral("browser_click"),
                              {{"ref", QStringLiteral("  %1 ").arg(ref)}, {"button", button}, {"doubleClick", doubleClick}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Looks for one entry among several, since a single click also causes mouse-down and mouse-up
    // events.
    QVERIFY2(pageLog().contains(expected), qPrintable(pageLog().join(QLatin1Char(' '))));
}

void TestBrowserTools::clickScrollsAFarElementIntoView()
{
    // The button lies below the first screen, so the page is scrolled to the top first; otherwise
    // an earlier test might have left it in view.
    const QString far = refFor(m_yaml, QStringLiteral("button"), QStringLiteral("Far"));
    (void)evaluate(QStringLiteral("window.scrollTo(0,0)"));
    clearLog();
    ToolResult r = call(QStringLiteral("browser_click"), {{"ref", far}, {"take_screenshot_afterwards", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY2(pageLog().contains(QStringLiteral("click:far:0:1")), qPrintable(pageLog().join(QLatin1Char(' '))));
    // The point is given in the coordinates of the viewport. Before scrolling the button lay far
    // below, so a small y shows that the page was moved and the point measured afterwards.
    QVERIFY(r.data.value("y").toDouble() < 800);
    QVERIFY2(r.data.value("screenshot").toObject().contains("path"), qPrintable(r.data.value("screenshot_error").toString()));

    // The offset moves the point and is reported.
    const QString press = refFor(m_yaml, QStringLiteral("button"), QStringLiteral("Press"));
    // The first click brings the button into view, so the second finds it at the same place and
    // the two points differ only by the offset.
    const ToolResult centre = call(QStringLiteral("browser_click"), {{"ref", press}});
    r = call(QStringLiteral("browser_click"), {{"ref", press}, {"offsetX", 10}});
    QCOMPARE(r.data.value("x").toDouble(), centre.data.value("x").toDouble() + 10);
}

// `check` is a script run in the page after the typing, so a row can test the field's value as
// well as the number of keys that arrived.
void TestBrowserTools::typingAndFilling_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("expected");
    QTest::newRow("type into an input")
        << "browser_type" << "Name" << QJsonObject{{"text", "hello"}} << "document.getElementById('name').value"
        << "hello";
    // fill replaces what is there even when clear is false; the flag counts only for browser_type.
    QTest::newRow("fill clears the textarea first")
        << "browser_fill" << "Notes" << QJsonObject{{"value", "new"}, {"clear", false}}
        << "document.getElementById('notes').value" << "new";
    QTest::newRow("type into contenteditable")
        << "browser_type" << "Editor" << QJsonObject{{"text", "x\"y'z"}, {"clear", true}}
        << "document.getElementById('editor').textContent" << "x\"y'z";
    // Counts the keydown entries as well as the text: five characters have to give five keys,
    // which separates this from text put in at one stroke.
    QTest::newRow("slowly, one key per character")
        << "browser_type" << "Name" << QJsonObject{{"text", "abcde"}, {"slowly", true}, {"clear", true}}
        << "window.log.filter(e => e.startsWith('keydown:name')).length + ':' + document.getElementById('name').value"
        << "5:abcde";
    // The emoji takes two UTF-16 units. Typed unit by unit it would arrive as two broken halves.
    QTest::newRow("slowly, an emoji as one key")
        << "browser_type" << "Name" << QJsonObject{{"text", QStringLiteral("a\U0001F600b")}, {"slowly", true}, {"clear", true}}
        << "document.getElementById('name').value" << QStringLiteral("a\U0001F600b");
    QTest::newRow("submit presses Enter")
        << "browser_type" << "Name" << QJsonObject{{"text", "go"}, {"submit", true}, {"clear", true}}
        << "window.log.filter(e => e === 'keydown:name:Enter').length" << "1";
}

void TestBrowserTools::typingAndFilling()
{
    QFETCH(QString, tool);
    QFETCH(QString, name);
    QFETCH(QJsonObject, args);
    QFETCH(QString, check);
    QFETCH(QString, expected);
    // The rows name the field by its label, and the reference is filled in here, because the
    // outline is not known while the rows are built.
    args.insert("ref", refFor(m_yaml, QStringLiteral("textbox"), name));
    clearLog();
    const ToolResult r = call(tool, args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The two tools name their text differently. QString counts UTF-16 units, so the row with "a",
    // an emoji and "b" expects chars to be 4, not 3.
    const QString text = args.value(tool == QLatin1String("browser_fill") ? "value" : "text").toString();
    QCOMPARE(r.data.value("chars").toInt(), int(text.size()));
    // String() turns numbers into text, so that rows which count and rows which read a value can
    // be compared in the same way.
    QCOMPARE(evaluate(QStringLiteral("String(%1)").arg(check)).toString(), expected);
}

// An element that can no longer be shown is noticed before any key is sent, since keys go to
// whatever has the focus.
void TestBrowserTools::typingIntoAVanishedElementFailsBeforeTyping()
{
    const QString gone = refFor(m_yaml, QStringLiteral("textbox"), QStringLiteral("Vanishing"));
    // The element has to be known from the snapshot; otherwise the call would fail for its
    // reference and not because the element has vanished.
    QVERIFY(!gone.isEmpty());
    (void)evaluate(QStringLiteral("document.getElementById('gone').style.display='none';"
                                  "document.getElementById('name').value='';document.getElementById('name').focus();0"));
    const ToolResult r = call(QStringLiteral("browser_type"), {{"ref", gone}, {"text", "secret"}});
    // The other field was emptied and given the focus beforehand, so typing that went ahead anyway
    // would be seen there.
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("element_not_found"));
    // Nothing went to the element that had the focus.
    QCOMPARE(evaluate(QStringLiteral("document.getElementById('name').value")).toString(), QString());
    (void)evaluate(QStringLiteral("document.getElementById('gone').style.display='block';0"));
}

// Options are found by value or by visible text, and the page gets a change event as it would from
// a user.
void TestBrowserTools::selectOptionWithQuotes()
{
    const QString fruit = refFor(m_yaml, QStringLiteral("combobox"), QStringLiteral("Fruit"));
    clearLog();
    ToolResult r = call(QStringLiteral("browser_select_option"), {{"ref", fruit}, {"values", QJsonArray{"c"}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(evaluate(QStringLiteral("document.getElementById('fruit').value")).toString(), QStringLiteral("c"));
    // Exactly one event: a handler that ran twice could do its work twice.
    QCOMPARE(pageLog().count(QStringLiteral("change:fruit")), 1);
    // A visible text with both kinds of quotes stays data in the script.
    r = call(QStringLiteral("browser_select_option"),
             {{"ref", fruit}, {"values", QJsonArray{QStringLiteral("Banana \"quoted\" 'single'"), 7}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(evaluate(QStringLiteral("document.getElementById('fruit').value")).toString(), QStringLiteral("b"));
    // Both given values are reported back, the number 7 included, although only the text matches
    // an option.
    QCOMPARE(r.data.value("values").toArray().size(), 2);
}

// Goes through single keys, scrolling and dragging on the log page. The log is cleared between the
// steps, so that an entry of one step cannot satisfy the next.
void TestBrowserTools::keysScrollAndDrag()
{
    // The full outline: the scroll box is no interactive role.
    const QString yaml = call(QStringLiteral("browser_snapshot")).data.value("yaml").toString();
    clearLog();
    ToolResult r = call(QStringLiteral("browser_press_key"), {{"key", "a"}});
    QVERIFY(r.ok);
    // BODY is expected because clearLog() took the focus off the last field.
    QVERIFY(pageLog().contains(QStringLiteral("keydown:BODY:a")));
    r = call(QStringLiteral("browser_press_key"));
    QCOMPARE(r.errorMessage, QStringLiteral("key is required"));
    // A name no keyboard has is refused, not sent as nothing.
    r = call(QStringLiteral("browser_press_key"), {{"key", "Hyperspace"}});
    QCOMPARE(r.errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(r.errorMessage, QStringLiteral("Unknown key 'Hyperspace'."));

    (void)evaluate(QStringLiteral("window.scrollTo(0,0)"));
    r = call(QStringLiteral("browser_scroll"));
    QVERIFY(r.ok);
    // Without arguments the page scrolls down by 300, and the answer gives the amounts that were
    // really used.
    QCOMPARE(r.data.value("deltaY").toInt(), 300);
    QCOMPARE(r.data.value("deltaX").toInt(), 0);
    // Retried, since the page handles the wheel after the call has been answered.
    QTRY_COMPARE(evaluate(QStringLiteral("window.scrollY")).toInt(), 300);
    r = call(QStringLiteral("browser_scroll"), {{"direction", "left"}, {"amount", 50}});
    // Left becomes a negative amount on the horizontal axis: a distance of 50 gives -50.
    QCOMPARE(r.data.value("deltaX").toInt(), -50);
    r = call(QStringLiteral("browser_scroll"), {{"deltaY", 40}, {"direction", "up"}, {"amount", 999}});
    // An explicit deltaY wins over direction and amount: up by 999 would have given -999, but the
    // answer is 40.
    QCOMPARE(r.data.value("deltaY").toInt(), 40);

    const QString box = refFor(yaml, QStringLiteral("region"), QStringLiteral("Scroller"));
    QVERIFY2(!box.isEmpty(), qPrintable(yaml));
    // With a reference the wheel turns over that element, so its own content scrolls and not the
    // window.
    r = call(QStringLiteral("browser_scroll"), {{"ref", box}, {"deltaY", 120}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QTRY_COMPARE(evaluate(QStringLiteral("document.getElementById('box').scrollTop")).toInt(), 120);
    // Not trimmed here, unlike the element tools.
    r = call(QStringLiteral("browser_scroll"), {{"ref", QStringLiteral(" %1").arg(box)}});
    // The message quotes the reference with its leading blank, which shows the caller why it was
    // not found.
    QCOMPARE(r.errorMessage, QStringLiteral("Unknown ref ' %1'. Call browser_snapshot first.").arg(box));

    // Both references come from the full outline read at the top of this test, not from the stored
    // interactive one.
    const QString src = refFor(yaml, QStringLiteral("button"), QStringLiteral("Source"));
    const QString dst = refFor(yaml, QStringLiteral("button"), QStringLiteral("Target"));
    (void)evaluate(QStringLiteral("window.scrollTo(0,0)"));
    clearLog();
    r = call(QStringLiteral("browser_drag"), {{"sourceRef", src}, {"targetRef", dst}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The drop is logged by the page on the element under the pointer, so it shows where the drag
    // really ended.
    QVERIFY2(pageLog().contains(QStringLiteral("drop:dst")), qPrintable(pageLog().join(QLatin1Char(' '))));
    clearLog();
    // Without a target the drag ends where it started, so the source itself gets the drop.
    r = call(QStringLiteral("browser_drag"), {{"sourceRef", src}});
    QVERIFY(pageLog().contains(QStringLiteral("drop:src")));
}

void TestBrowserTools::dragAndDropIsVerified_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("onto a target that takes the drop") << "Takes" << true;
    QTest::newRow("onto a target that refuses the drop") << "Refuses" << false;
}

// A page's own drag and drop: done through to the drop, or an error.
void TestBrowserTools::dragAndDropIsVerified()
{
    QFETCH(QString, target);
    QFETCH(bool, dropped);
    // Remembered so that the tab that was current can be selected again at the end, as later tests
    // work in it without naming it.
    const QString before = call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("current").toString();
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/dnd.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // The boxes carry button roles and labels only so that they appear in the outline and can be
    // referred to.
    const QString yaml = call(QStringLiteral("browser_snapshot"), {{"viewId", view}}).data.value("yaml").toString();
    const QString card = refFor(yaml, QStringLiteral("button"), QStringLiteral("Card"));
    const QString to = refFor(yaml, QStringLiteral("button"), target);
    QVERIFY2(!card.isEmpty() && !to.isEmpty(), qPrintable(yaml));
    r = call(QStringLiteral("browser_drag"), {{"viewId", view}, {"sourceRef", card}, {"targetRef", to}});
    // Read before the branches, because both need it: one drop on the right box, or none at all.
    const QJsonValue log = evaluate(QStringLiteral("window.log.join(' ')"), view);
    if (dropped) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // Tells the browser's own drag and drop from a mere press, move and release of the mouse.
        QVERIFY(r.data.value("drag_and_drop").toBool());
        QCOMPARE(log.toString(), QStringLiteral("drop:take"));
    } else {
        // The page refused the drop, and the call says so instead of reporting the mouse movement
        // as a success.
        QCOMPARE(r.status, 502);
        QCOMPARE(r.errorCode, QStringLiteral("drag_failed"));
        QCOMPARE(log.toString(), QString());
    }
    // Looked up now, because the position in the list may have changed since the tab was opened.
    const int index = tabIndexOf(view);
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}}).ok);
    for (const QJsonValue &tab : call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray())
        if (tab.toObject().value("viewId").toString() == before)
            QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "select"}, {"index", tab.toObject().value("index")}}).ok);
}

// Measures an element, marks it, and then repeats the attempt on one that is not displayed, which
// has no box.
void TestBrowserTools::boxAndHighlight()
{
    // Takes a new outline, so the references below fit the page as it is after the tests before
    // this one.
    m_yaml = call(QStringLiteral("browser_snapshot"), {{"interactive", true}}).data.value("yaml").toString();
    const QString press = refFor(m_yaml, QStringLiteral("button"), QStringLiteral("Press"));
    ToolResult r = call(QStringLiteral("browser_get_bounding_box"), {{"ref", press}, {"take_screenshot_afterwards", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("width").toDouble() > 10);
    // Measuring ignores the screenshot flag, as locking does.
    QVERIFY(!r.data.contains("screenshot"));

    QElapsedTimer timer;
    timer.start();
    r = call(QStringLiteral("browser_highlight"), {{"ref", press}, {"durationMs", 50}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // A duration of 50 is too short to be seen and is raised, and the call returns only once the
    // mark has been up for at least 200 ms.
    QVERIFY(timer.elapsed() >= 200);
    QCOMPARE(r.data.value("ref").toString(), press);

    const QString gone = refFor(m_yaml, QStringLiteral("textbox"), QStringLiteral("Vanishing"));
    (void)evaluate(QStringLiteral("document.getElementById('gone').style.display='none';0"));
    r = call(QStringLiteral("browser_get_bounding_box"), {{"ref", gone}});
    QCOMPARE(r.status, 404);
    // A known reference to an undisplayed element is element_not_found, not invalid_input: the
    // caller made no mistake, the page has changed.
    QCOMPARE(r.errorCode, QStringLiteral("element_not_found"));
    r = call(QStringLiteral("browser_click"), {{"ref", gone}});
    QCOMPARE(r.errorCode, QStringLiteral("element_not_found"));
    (void)evaluate(QStringLiteral("document.getElementById('gone').style.display='block';0"));
}

// An empty code marks the row whose outcome is left open; the others have to be refused as
// invalid_input.
void TestBrowserTools::hugeCoordinatesAndUnknownRefs_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");
    QTest::newRow("click without ref") << "browser_click" << QJsonObject{} << "invalid_input";
    // Quotes and brackets that would end a string in a script: the reference has to be looked up
    // as data and must not become part of code.
    QTest::newRow("ref with quotes") << "browser_click" << QJsonObject{{"ref", "e1\"]'); alert(1)//"}}
                                     << "invalid_input";
    // The source is a reference that can exist, so the refusal comes from the target alone.
    QTest::newRow("drag to an unknown target") << "browser_drag" << QJsonObject{{"sourceRef", "e1"}, {"targetRef", "e99999"}}
                                               << "invalid_input";
    // The largest powers of ten a double can hold. They have to be refused before they are rounded
    // or converted to a smaller type.
    QTest::newRow("huge coordinates") << "browser_mouse_click_xy" << QJsonObject{{"x", 1e308}, {"y", -1e308}}
                                      << "invalid_input";
    QTest::newRow("no coordinates") << "browser_mouse_click_xy" << QJsonObject{} << "";
}

void TestBrowserTools::hugeCoordinatesAndUnknownRefs()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    const ToolResult r = call(tool, args);
    if (code.isEmpty()) {
        // Either the browser takes the point or it says why; never a silent lie.
        QVERIFY2(r.ok || r.errorCode == QLatin1String("cdp_error"), qPrintable(r.errorMessage));
    } else {
        // The exact text differs between the tools, so only the code is compared.
        QCOMPARE(r.errorCode, code);
    }
    // The page still answers.
    QCOMPARE(evaluate(QStringLiteral("1+1")).toInt(), 2);
}

// Lets a caller send protocol commands directly, apart from those that are denied. The method name
// is trimmed before it is checked and sent.
void TestBrowserTools::rawCommand()
{
    ToolResult r = call(QStringLiteral("browser_cdp"), {{"method", " Input.dispatchKeyEvent "}});
    // Input has tools of its own, so it is denied here with 403, and the blanks around the name do
    // not get it past the check.
    QCOMPARE(r.status, 403);
    QCOMPARE(r.errorCode, QStringLiteral("cdp_method_denied"));
    r = call(QStringLiteral("browser_cdp"), {{"method", "Nothing.here"}});
    // A method the browser does not know passes the check, and the browser's refusal comes back as
    // 502.
    QCOMPARE(r.status, 502);
    QCOMPARE(r.errorCode, QStringLiteral("cdp_error"));
    r = call(QStringLiteral("browser_cdp"), {{"method", " Runtime.evaluate "}, {"params", QJsonObject{{"expression", "6*7"}}}});
    QVERIFY(r.ok);
    // The answer names the trimmed method, the one that was really sent.
    QCOMPARE(r.data.value("method").toString(), QStringLiteral("Runtime.evaluate"));
    QCOMPARE(r.data.value("result").toObject().value("result").toObject().value("value").toInt(), 42);
}

// Three kinds of input that need no element on the page, so the lost connection is the only thing
// that can make them fail.
void TestBrowserTools::inputToAClosedTabFails_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::newRow("key press") << "browser_press_key" << QJsonObject{{"key", "a"}};
    QTest::newRow("click at a point") << "browser_mouse_click_xy" << QJsonObject{{"x", 5}, {"y", 5}};
    QTest::newRow("window scroll") << "browser_scroll" << QJsonObject{};
}

void TestBrowserTools::inputToAClosedTabFails()
{
    // The rows hold no viewId, because the tab is opened anew for each of them.
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"newTab", true}});
    QVERIFY(r.ok);
    const QString view = r.data.value("viewId").toString();
    // The page goes away behind the tab table's back: its record is still
    // there, but nothing can reach the page any more.
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // The target is closed with a direct command to the browser, so that the tools have no part in
    // it and could not drop the record themselves.
    d->blocking([d, view] {
        BrowserAutomation::Engine *e = d->engine;
        // Copied out first: the record belongs to the engine and should not be relied on once the
        // target is going away.
        const QString id = e->tabByView(view)->targetId;
        (void)e->browser->send(QStringLiteral("Target.closeTarget"), {{QStringLiteral("targetId"), id}}, 4000);
        // The page ends a while after the close is answered: wait until the
        // browser no longer lists it.
        const QDeadlineTimer deadline(15000);
        // Asks again until the target is no longer listed, for at most 15 seconds, so a browser
        // that never drops it cannot hang the test.
        while (!deadline.hasExpired()) {
            const QJsonObject reply = e->browser->send(QStringLiteral("Target.getTargets"), {}, 4000);
            // Starts as false in each round and stays so only if none of the listed targets is the
            // closed one.
            bool listed = false;
            for (const QJsonValue &target :
                 reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("targetInfos")).toArray())
                listed = listed || target.toObject().value(QStringLiteral("targetId")).toString() == id;
            if (!listed)
                break;
            // Waits between two rounds while the browser's connection keeps being served.
            e->browser->pump(100);
        }
    });
    args.insert("viewId", view);
    r = call(tool, args);
    QCOMPARE(r.status, 502);
    // Input to a page that is gone must be an error. Commands that nobody answers could otherwise
    // pass for success.
    QCOMPARE(r.errorCode, QStringLiteral("cdp_error"));
    // The browser and the tool layer go on working; only the one tab is lost.
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "list"}}).ok);
}

void TestBrowserTools::callsNamingNoTabGoBackToTheTabWorkedIn_data()
{
    QTest::addColumn<QString>("gone"); // how the tab opened after the snapshot stops being current
    QTest::newRow("closed by its index") << "index";
    QTest::newRow("closed by its view id") << "viewId";
    QTest::newRow("closed as the current tab") << "current";
    QTest::newRow("another conversation's tab made current since") << "conversation";
}

// A snapshot taken, another tab opened and gone again: a click by the
// snapshot's reference that names no tab lands in the snapshot's tab, not in
// whichever tab the browser happens to list last.
void TestBrowserTools::callsNamingNoTabGoBackToTheTabWorkedIn()
{
    // The value says how the extra tab leaves. In the conversation row it does not leave at all:
    // it stays open and belongs to someone else.
    QFETCH(QString, gone);
    const bool agent = gone == QLatin1String("conversation");
    // Sends a call either as one conversation or as a caller without any, so the same steps serve
    // both cases.
    const auto as = [agent](const QString &name, const QJsonObject &args) {
        return agent ? BrowserAutomation::instance()->invoke(name, args, BrowserAgentCall{QStringLiteral("c-back")})
                     : call(name, args);
    };
    // The tab current before the test, selected again by the guard so that later tests find what
    // they left.
    const QString before = call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("current").toString();
    QString first, second, other;
    // Made before any tab is opened and holding references, so it sees the ids as they are filled
    // in. An id still empty belongs to a tab that was never opened and is skipped.
    const auto cleanUp = qScopeGuard([&] {
        for (const QString &view : {other, second, first})
            if (const int index = tabIndexOf(view); !view.isEmpty() && index >= 0)
                (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}});
        if (tabIndexOf(before) >= 0)
            (void)call(QStringLiteral("browser_tabs"), {{"action", "select"}, {"viewId", before}});
    });
    // Both tabs show the same page, so a reference from one could also fit the other. A click in
    // the wrong tab would then succeed and be noticed only by the tab it reports.
    ToolResult r = as(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    first = r.data.value("viewId").toString();
    r = as(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    second = r.data.value("viewId").toString();
    // Worked in the one listed first: the other lies after it in the list.
    const auto indexAs = [&as](const QString &view) {
        for (const QJsonValue &tab : as(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray())
            if (tab.toObject().value("viewId").toString() == view)
                return tab.toObject().value("index").toInt();
        return -1;
    };
    QVERIFY(indexAs(first) >= 0 && indexAs(second) >= 0);
    // The list's order need not be the order of opening, so it is looked up. With indexes 3 and 4
    // the tab at 3 is chosen, and falling back to the last one would be wrong.
    const QString worked = indexAs(first) < indexAs(second) ? first : second;
    r = as(QStringLiteral("browser_snapshot"), {{"viewId", worked}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString ref = refFor(r.data.value("yaml").toString(), QStringLiteral("button"), QStringLiteral("Press"));
    QVERIFY(!ref.isEmpty());
    const QJsonObject clear{{"method", "Runtime.evaluate"},
                            {"params", QJsonObject{{"expression", "window.log = []; 0"}, {"returnByValue", true}}},
                            {"viewId", worked}};
    // Emptied through the same caller, so that the click found later can only be the one made
    // below.
    QVERIFY(as(QStringLiteral("browser_cdp"), clear).ok);

    // From here on no call names the snapshot's tab until the click.
    if (agent) {
        // A second conversation opens a tab, which becomes the browser's newest. The first
        // conversation must not be moved along with it.
        r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_navigate"),
                                                  {{"url", m_pages->url("/other.html")}, {"newTab", true}},
                                                  BrowserAgentCall{QStringLiteral("c-elsewhere")});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        other = r.data.value("viewId").toString();
    } else {
        r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"newTab", true}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        other = r.data.value("viewId").toString();
        // Without an index or a viewId, as in the last of the three rows, the close means the
        // current tab, the one just opened.
        QJsonObject close{{"action", "close"}};
        if (gone == QLatin1String("index"))
            close.insert("index", tabIndexOf(other));
        else if (gone == QLatin1String("viewId"))
            close.insert("viewId", other);
        QVERIFY(call(QStringLiteral("browser_tabs"), close).ok);
        // Makes sure that the tab is really gone before the way back is tested.
        QCOMPARE(tabIndexOf(other), -1);
    }

    // The tab of the snapshot is current again, not the second tab, though that one is still open
    // and comes later in the list.
    QCOMPARE(as(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("current").toString(), worked);
    r = as(QStringLiteral("browser_click"), {{"ref", ref}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The answer names the tab that was clicked, so a caller can see where a call without a viewId
    // went.
    QCOMPARE(r.data.value("viewId").toString(), worked);
    const QJsonObject read{{"method", "Runtime.evaluate"},
                           {"params", QJsonObject{{"expression", "window.log"}, {"returnByValue", true}}},
                           {"viewId", worked}};
    const QJsonArray log =
        as(QStringLiteral("browser_cdp"), read).data.value("result").toObject().value("result").toObject().value("value").toArray();
    // The page's own record confirms it: the click reached the button there.
    QVERIFY2(log.contains(QStringLiteral("click:btn:0:1")), qPrintable(QJsonDocument(log).toJson()));
}

// Design mode marks each open page with one style element and an attribute on the root, and takes
// both away when it is switched off.
void TestBrowserTools::designModeOnEveryPage()
{
    // Gives the number of style elements and the attribute in one string: "1:true" when on. A
    // missing attribute reads as null in the script, so "0:null" means that nothing is left.
    const auto styles = [](const QString &view) {
        return evaluate(QStringLiteral("document.querySelectorAll('#vorlex-design-mode').length + ':' + "
                                       "document.documentElement.getAttribute('data-vorlex-design-mode')"),
                        view)
            .toString();
    };
    ToolResult r = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    QStringList views;
    // Collected beforehand, so the same tabs are checked on the way in and on the way out.
    for (const QJsonValue &tab : r.data.value("tabs").toArray())
        views.append(tab.toObject().value("viewId").toString());
    // Switched on twice in a row: the second time must not add a second style element, which the
    // count would show as 2.
    BrowserAutomation::instance()->setDesignMode(true);
    BrowserAutomation::instance()->setDesignMode(true);
    QVERIFY(BrowserAutomation::instance()->designMode());
    for (const QString &view : std::as_const(views))
        QCOMPARE(styles(view), QStringLiteral("1:true"));
    // A page loaded later gets it from the navigation, and the snapshot says so.
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"viewId", views.first()}});
    // The new document starts without the mark, so the navigation has to put it there again.
    QCOMPARE(styles(views.first()), QStringLiteral("1:true"));
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", views.first()}});
    QVERIFY(r.data.value("design_mode").toBool());
    BrowserAutomation::instance()->setDesignMode(false);
    for (const QString &view : std::as_const(views))
        QCOMPARE(styles(view), QStringLiteral("0:null"));
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", views.first()}});
    // When off the entry is left out altogether and not sent as false.
    QVERIFY(!r.data.contains("design_mode"));
}

void TestBrowserTools::stalledScriptFailsTheSnapshotAndKeepsReferences()
{
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}, {"newTab", true}});
    QVERIFY(r.ok);
    const QString view = r.data.value("viewId").toString();
    // A good snapshot first, so there are references and an outline that the failing one could
    // damage.
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", view}});
    const QString yaml = r.data.value("yaml").toString();
    QVERIFY(!yaml.isEmpty());
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // Copies the tab's references and its last outline out of the engine, so that later changes
    // there do not reach the copy. A missing tab gives an empty pair.
    const auto state = [d, view] {
        return d->blocking([d, view] {
            TabState *tab = d->engine->tabByView(view);
            return tab ? std::pair{tab->refs, tab->lastSnapshot} : std::pair<QHash<QString, BrowserNodeRef>, QString>{};
        });
    };
    const auto before = state();
    // An empty set before and after would be equal too and prove nothing.
    QVERIFY(!before.first.isEmpty());

    (void)evaluate(QStringLiteral("setTimeout(() => { for (;;) {} }, 0); 0"), view);
    // The loop was started from a timer, so the script that set it up could still answer. From
    // then on the page runs nothing else.
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", view}});
    QCOMPARE(r.status, 502);
    QCOMPARE(r.errorCode, QStringLiteral("cdp_error"));
    // A snapshot that fails midway changes nothing: the caller can go on with the references it
    // has once the page answers again.
    QCOMPARE(state(), before);

    // The browser itself still answers and closes the stuck page.
    const int index = tabIndexOf(view);
    // Closing does not depend on the page's script, so it works while the loop still spins.
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}}).ok);
}

// A browser too busy to list its tabs in time leaves every tab, its view id
// and its references as they were.
void TestBrowserTools::frozenBrowserForgetsNoTab()
{
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}, {"newTab", true}});
    QVERIFY(r.ok);
    const QString view = r.data.value("viewId").toString();
    // Gives the tab references, whose survival is checked below.
    QVERIFY(call(QStringLiteral("browser_snapshot"), {{"viewId", view}}).ok);
    // The browser's processes are stopped, not ended: their connections stay open but nothing
    // answers, just as on an overloaded machine.
    const QList<qint64> pids = processesOnProfile(m_chrome->profile());
    QVERIFY(!pids.isEmpty());
    for (const qint64 pid : pids)
        ::kill(pid_t(pid), SIGSTOP);
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // Refreshes the tab list while the browser is silent, then notes whether the tab's record and
    // its references are still there. Only plain values leave the lambda, as the record itself
    // belongs to the engine.
    const auto [kept, refs] = d->blocking([d, view] {
        d->engine->refreshTabsFromChrome();
        const TabState *tab = d->engine->tabByView(view);
        return std::pair{tab != nullptr, tab ? int(tab->refs.size()) : 0};
    });
    // Woken before anything is checked: a failing check returns at once and would leave the
    // processes stopped for the rest of the run.
    for (const qint64 pid : pids)
        ::kill(pid_t(pid), SIGCONT);
    QVERIFY(kept);
    QVERIFY(refs > 0);
    // The kept tab is also usable once the browser runs again.
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const int index = tabIndexOf(view);
    QVERIFY(index >= 0);
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}}).ok);
}

// `received` is the page's record of the key, `check` a script for its effect. Each row starts
// with the text "ab" and the caret behind it, so ArrowLeft moves the caret from 2 to 1.
void TestBrowserTools::namedKeysDoWhatTheKeyboardDoes_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("received");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("expected");
    // Written as JSON so that a line break or a trailing blank can be seen in the expected text.
    const QString value = QStringLiteral("JSON.stringify(document.activeElement.value)");
    QTest::newRow("Enter in a textarea") << "area" << "Enter" << "Enter|Enter|13||" << value << "\"ab\\n\"";
    QTest::newRow("Enter in a form field submits") << "field" << "Enter" << "Enter|Enter|13||"
                                                   << "String(window.submitted)" << "true";
    QTest::newRow("Backspace") << "area" << "Backspace" << "Backspace|Backspace|8||" << value << "\"a\"";
    QTest::newRow("Delete at the end does nothing") << "area" << "Delete" << "Delete|Delete|46||" << value << "\"ab\"";
    QTest::newRow("ArrowLeft moves the caret") << "area" << "ArrowLeft" << "ArrowLeft|ArrowLeft|37||"
                                               << "String(document.activeElement.selectionStart)" << "1";
    QTest::newRow("Tab moves the focus") << "area" << "Tab" << "Tab|Tab|9||" << "document.activeElement.id"
                                         << "after";
    QTest::newRow("ctrl+a selects everything") << "area" << "ctrl+a" << "a|KeyA|65|ctrl|"
                                               << "String(document.activeElement.selectionStart) + ':' + "
                                                  "document.activeElement.selectionEnd"
                                               << "0:2";
    QTest::newRow("Control+Backspace deletes the word") << "area" << "Control+Backspace"
                                                        << "Backspace|Backspace|8|ctrl|" << value << "\"\"";
    // A capital letter alone is typed as it is, with no Shift reported, whereas "Shift+a" in a row
    // below reports Shift and gives the same kind of capital.
    QTest::newRow("a letter types") << "area" << "Z" << "Z|KeyZ|90||" << value << "\"abZ\"";
    QTest::newRow("space") << "area" << "Space" << " |Space|32||" << value << "\"ab \"";
    // The plus sign also joins key names, so standing alone it has to be read as the key itself
    // and not as an empty combination.
    QTest::newRow("a plus sign") << "area" << "+" << "+|Equal|187||" << value << "\"ab+\"";
    QTest::newRow("Shift with a letter types the capital") << "area" << "Shift+a" << "A|KeyA|65||shift" << value
                                                           << "\"abA\"";
    // The sign above the digit belongs to the key with Shift held: the code stays that of the
    // digit, while key and text become the exclamation mark.
    QTest::newRow("Shift with a digit types its sign") << "area" << "Shift+1" << "!|Digit1|49||shift" << value
                                                       << "\"ab!\"";
    // No key of the keyboard makes this character, so the code is empty and the key code 0, yet
    // the text still arrives.
    QTest::newRow("an emoji types itself") << "area" << QStringLiteral("\U0001F600")
                                           << QStringLiteral("\U0001F600||0||") << value
                                           << QStringLiteral("\"ab\U0001F600\"");
}

// Each named key arrives as a keyboard's would (key, code, key code) and
// does its editing action; the page records what it received.
void TestBrowserTools::namedKeysDoWhatTheKeyboardDoes()
{
    QFETCH(QString, element);
    QFETCH(QString, key);
    QFETCH(QString, received);
    QFETCH(QString, check);
    QFETCH(QString, expected);
    // Loaded anew for each row. The set-up script declares a top-level constant, which one
    // document accepts only once, and window.submitted must not survive from a row before.
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/keys.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    (void)evaluate(QStringLiteral("const e = document.getElementById('%1'); e.value = 'ab'; e.focus(); "
                                  "e.setSelectionRange(2, 2); window.keys = []; 0")
                       .arg(element));
    r = call(QStringLiteral("browser_press_key"), {{"key", key}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QStringList keys;
    for (const QJsonValue &v : evaluate(QStringLiteral("window.keys")).toArray())
        keys.append(v.toString());
    // Asks whether the key is among those received, so a separate keydown for a modifier would do
    // no harm.
    QVERIFY2(keys.contains(received), qPrintable(keys.join(QLatin1Char(' '))));
    // Retried, because the effect may follow the key event a little later.
    QTRY_COMPARE(evaluate(check).toString(), expected);
}

void TestBrowserTools::pageCannotOpenTabsAtWill()
{
    // Counted beforehand, since the number of open tabs depends on the tests before this one.
    const qsizetype before = call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray().size();
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/popups.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("loaded").toBool());
    // The page counts its own successes, so 0 means that each of its hundred attempts was turned
    // down by the browser.
    QCOMPARE(evaluate(QStringLiteral("window.opened")).toInt(), 0);
    // The page was loaded in the current tab, so the number of tabs has to be the same as before.
    QCOMPARE(call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray().size(), before);
}

// An empty dialog name stands for the crash. A beforeunload dialog carries no message, because
// browsers do not pass the page's text on.
void TestBrowserTools::wedgingPagesCostOneCall_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("message");
    QTest::newRow("alert") << "alert" << "hello alert";
    QTest::newRow("confirm") << "confirm" << "sure?";
    QTest::newRow("beforeunload") << "beforeunload" << "";
    QTest::newRow("renderer crash") << "" << "";
}

// A page that holds its script (a dialog) or dies costs the call at most,
// at once and with the reason, never its full time-out.
void TestBrowserTools::wedgingPagesCostOneCall()
{
    QFETCH(QString, dialog);
    QFETCH(QString, message);
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/dialogs.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // Runs across the whole row, so a single call that waited out its time-out would already
    // exceed the limit below.
    QElapsedTimer timer;
    timer.start();
    // The two buttons are hit by position: y 40 lies in Alert, which covers 10 to 70, and y 130 in
    // Confirm, which covers 100 to 160.
    if (dialog == QLatin1String("alert") || dialog == QLatin1String("confirm")) {
        r = call(QStringLiteral("browser_mouse_click_xy"),
                 {{"viewId", view}, {"x", 100}, {"y", dialog == QLatin1String("alert") ? 40 : 130}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // A dismissed confirm returns false to the script, so the page goes on as if the user had
        // chosen Cancel.
        if (dialog == QLatin1String("confirm"))
            QCOMPARE(evaluate(QStringLiteral("window.answer"), view), QJsonValue(false));
    } else if (dialog == QLatin1String("beforeunload")) {
        // The page only asks once it has been used.
        QVERIFY(call(QStringLiteral("browser_mouse_click_xy"), {{"viewId", view}, {"x", 600}, {"y", 600}}).ok);
        // Asked whether to leave, the navigation says yes and goes.
        r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"viewId", view}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QVERIFY(r.data.value("loaded").toBool());
        QCOMPARE(evaluate(QStringLiteral("document.title"), view).toString(), QStringLiteral("Other"));
    } else {
        // Makes the renderer of this tab die. The command itself cannot be answered any more and
        // has to fail with the reason, not by running out of time.
        r = call(QStringLiteral("browser_cdp"), {{"viewId", view}, {"method", "Page.crash"}});
        QVERIFY(!r.ok);
        QVERIFY2(r.errorMessage.contains(QLatin1String("crashed")), qPrintable(r.errorMessage));
        r = call(QStringLiteral("browser_snapshot"), {{"viewId", view}});
        // A call made after the crash gets the same reason, so the state is remembered and not
        // told only once.
        QCOMPARE(r.errorCode, QStringLiteral("cdp_error"));
        QVERIFY2(r.errorMessage.contains(QLatin1String("crashed")), qPrintable(r.errorMessage));
        // A load brings the page back.
        r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"viewId", view}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QCOMPARE(evaluate(QStringLiteral("document.title"), view).toString(), QStringLiteral("Other"));
    }
    // Far less than the time-outs the calls would otherwise wait out.
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    if (!dialog.isEmpty()) {
        // Here r is the answer of the call that met the dialog: the click for alert and confirm,
        // the navigation for beforeunload. The script evaluated in between had an answer of its
        // own.
        const QJsonArray dismissed = r.data.value("dialogs_dismissed").toArray();
        QCOMPARE(dismissed.size(), 1);
        QCOMPARE(dismissed.first().toObject().value("type").toString(), dialog);
        QCOMPARE(dismissed.first().toObject().value("message").toString(), message);
        // Said once: the next call has nothing to tell.
        QVERIFY(!call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.contains("dialogs_dismissed"));
        (void)evaluate(QStringLiteral("removeEventListener('beforeunload', window.leave); 0"), view);
    }
    const int index = tabIndexOf(view);
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}}).ok);
}

// The first row blocks over and over with new dialogs, the second never gives control back.
// Answering a dialog does not help in either, so the page has to be reported as busy.
void TestBrowserTools::brokenPagesAnswerWithTheirState_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::newRow("alerts in a loop") << QByteArray("for (;;) alert('again');");
    QTest::newRow("a script that never yields") << QByteArray("for (;;) {}");
}

// A page that never lets go of its script: every call ends soon with the
// page's state instead of waiting out its time-out, and navigate leaves it.
void TestBrowserTools::brokenPagesAnswerWithTheirState()
{
    // The script is built into a page that is registered anew for each row. It starts 300 ms after
    // the load, so the navigation can still finish normally.
    QFETCH(QByteArray, script);
    m_pages->page(QStringLiteral("/broken.html"),
                  "<html><head><title>Broken</title></head><body><button>b</button><script>"
                  "addEventListener('load', () => setTimeout(() => { " + script + " }, 300));</script></body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/broken.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // One call of each kind: reading, drawing, mouse, keyboard and a raw command. They wait for
    // different things in the page, so each has to notice the state by itself.
    const QList<QPair<QString, QJsonObject>> calls{
        {QStringLiteral("browser_snapshot"), {}},
        {QStringLiteral("browser_take_screenshot"), {}},
        {QStringLiteral("browser_mouse_click_xy"), {{"x", 10}, {"y", 10}}},
        {QStringLiteral("browser_press_key"), {{"key", "Enter"}}},
        {QStringLiteral("browser_cdp"), {{"method", "Runtime.evaluate"}, {"params", QJsonObject{{"expression", "1"}}}}},
    };
    // Once the loop has begun, a call says so.
    QTRY_COMPARE_WITH_TIMEOUT(call(QStringLiteral("browser_snapshot"), {{"viewId", view}})
                                  .data.value("page").toObject().value("state").toString(),
                              QStringLiteral("busy"), 15000);
    for (const auto &[name, args] : calls) {
        // The pair in the list is constant, so the arguments are copied before the tab is added.
        QJsonObject withView = args;
        withView.insert("viewId", view);
        QElapsedTimer timer;
        timer.start();
        r = call(name, withView);
        // Far from the time-outs (8 to 20 s) the call would otherwise wait out.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(name + QStringLiteral(": %1 ms").arg(timer.elapsed())));
        // The error is accompanied by the page's state, address and title. The title has to come
        // from elsewhere than the page's script, which cannot be asked any more.
        QCOMPARE(r.errorCode, QStringLiteral("cdp_error"));
        QVERIFY2(r.errorMessage.contains(QLatin1String("The page is busy")), qPrintable(r.errorMessage));
        const QJsonObject page = r.data.value("page").toObject();
        QCOMPARE(page.value("state").toString(), QStringLiteral("busy"));
        QCOMPARE(page.value("url").toString(), m_pages->url("/broken.html"));
        QCOMPARE(page.value("title").toString(), QStringLiteral("Broken"));
    }
    // Navigate leaves it, and says it loaded.
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("loaded").toBool());
    // The answer says that a busy page was left, so the caller knows why the tab may have changed.
    QVERIFY(r.data.value("left_busy_page").toBool());
    // The page may come back in a tab with another id, so the id is taken from the answer and not
    // assumed.
    const QString next = r.data.value("viewId").toString();
    QCOMPARE(evaluate(QStringLiteral("document.title"), next).toString(), QStringLiteral("Other"));
    // The stuck tab has to disappear from the list. That can take a while, so it is polled instead
    // of checked once.
    QTRY_COMPARE_WITH_TIMEOUT(tabIndexOf(view), -1, 10000);
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tabIndexOf(next)}}).ok);
}

// A page whose script runs out of memory: every call ends soon with the
// page's state, and navigate brings the tab back.
void TestBrowserTools::outOfMemoryPageAnswersWithItsState()
{
    // Each array holds 1 << 20 = 1,048,576 numbers of 8 bytes, so about 8 MB. With the script heap
    // held at 256 MB some 32 of them fill it. They stay in `keep`, so the collector cannot free
    // them.
    m_pages->page(QStringLiteral("/hungry.html"),
                  "<html><head><title>Hungry</title></head><body><button>b</button><script>"
                  "addEventListener('load', () => setTimeout(() => { const keep = [];"
                  " for (;;) keep.push(new Array(1 << 20).fill(1.5)); }, 300));</script></body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/hungry.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // Busy while its heap fills, then gone.
    QTRY_COMPARE_WITH_TIMEOUT(call(QStringLiteral("browser_snapshot"), {{"viewId", view}})
                                  .data.value("page").toObject().value("state").toString(),
                              QStringLiteral("crashed"), 30000);
    // The same set of calls as for a busy page, now against a page that has no renderer left.
    const QList<QPair<QString, QJsonObject>> calls{
        {QStringLiteral("browser_snapshot"), {}},
        {QStringLiteral("browser_take_screenshot"), {}},
        {QStringLiteral("browser_mouse_click_xy"), {{"x", 10}, {"y", 10}}},
        {QStringLiteral("browser_press_key"), {{"key", "Enter"}}},
        {QStringLiteral("browser_cdp"), {{"method", "Runtime.evaluate"}, {"params", QJsonObject{{"expression", "1"}}}}},
    };
    for (const auto &[name, args] : calls) {
        QJsonObject withView = args;
        withView.insert("viewId", view);
        QElapsedTimer timer;
        timer.start();
        r = call(name, withView);
        QVERIFY2(timer.elapsed() < 10000, qPrintable(name + QStringLiteral(": %1 ms").arg(timer.elapsed())));
        QCOMPARE(r.errorCode, QStringLiteral("cdp_error"));
        // The state has to be named in the message too, because some callers see only the text.
        QVERIFY2(r.errorMessage.contains(QLatin1String("crashed")), qPrintable(name + QStringLiteral(": ") + r.errorMessage));
        const QJsonObject page = r.data.value("page").toObject();
        QCOMPARE(page.value("state").toString(), QStringLiteral("crashed"));
        QCOMPARE(page.value("url").toString(), m_pages->url("/hungry.html"));
        // The id is still the tab's own: the record outlives its renderer, and the navigation
        // below can name it.
        QCOMPARE(page.value("viewId").toString(), view);
    }
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value("loaded").toBool());
    const QString next = r.data.value("viewId").toString();
    QCOMPARE(evaluate(QStringLiteral("document.title"), next).toString(), QStringLiteral("Other"));
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tabIndexOf(next)}}).ok);
}

// A capture too big to go inline comes scaled down, the file keeping it whole.
void TestBrowserTools::bigScreenshotIsScaledNotBlanked()
{
    // Random colours hardly compress, so the picture of 1400 by 1000 points becomes a large PNG.
    // Each fourth byte is the opacity and is set to 255, so the noise is really visible.
    QString noise = QStringLiteral("<html><body style='margin:0'><canvas id='c' width='1400' height='1000'></canvas><script>"
                                   "const c = document.getElementById('c').getContext('2d'); const d = c.createImageData(1400, 1000);"
                                   "for (let i = 0; i < d.data.length; ++i) d.data[i] = (i % 4 == 3) ? 255 : Math.random() * 256;"
                                   "c.putImageData(d, 0, 0);</script></body></html>");
    m_pages->page(QStringLiteral("/noise.html"), noise.toUtf8());
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/noise.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // Called on behalf of a conversation; the answer then holds the picture itself as well as the
    // path of the file.
    r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_take_screenshot"), {{"viewId", view}},
                                              BrowserAgentCall{QStringLiteral("c1")});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The size of the whole picture, which has to be above the limit for the scaling to be tested
    // at all.
    QVERIFY(r.data.value("bytes").toInteger() > 400000);
    const QByteArray inline_ = QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1());
    QVERIFY(!inline_.isEmpty());
    // The same number is the upper limit for the decoded picture that travels inside the answer.
    QVERIFY(inline_.size() <= 400000);
    const QImage small = QImage::fromData(inline_, "PNG");
    QVERIFY(!small.isNull());
    const double scale = r.data.value("scale").toDouble();
    // Strictly between 0 and 1: at 1 nothing would have been scaled.
    QVERIFY(scale > 0 && scale < 1);
    // The path is taken relative to the workspace. filePath() leaves an absolute one as it is, so
    // both forms would be found.
    const QImage full(QDir(m_workspace->path()).filePath(r.data.value("path").toString()));
    QVERIFY(!full.isNull());
    // The reported scale has to fit the two pictures, as callers use it to turn points in the
    // small one back into points on the page.
    QCOMPARE(small.width(), qRound(full.width() * scale));
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tabIndexOf(view)}}).ok);
}

// `target` is used only by the drag row, and `said` is the part of the message that tells what was
// in the way.
void TestBrowserTools::inputFailsWithWhatHappened_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("said");
    // The overlay is called transparent because it draws nothing, yet it still takes the mouse: a
    // click at the button's middle would land on it.
    QTest::newRow("a click under a transparent overlay")
        << "browser_click" << "button" << "Covered" << "" << QJsonObject{} << "element_not_found" << "div#veil";
    QTest::newRow("a click on a disabled button")
        << "browser_click" << "button" << "Off" << "" << QJsonObject{} << "element_not_found" << "button#off is disabled";
    QTest::newRow("a select of a value no option has")
        << "browser_select_option" << "combobox" << "Pick" << "" << QJsonObject{{"values", QJsonArray{"z"}}}
        << "invalid_input" << "No option has the value or text [\"z\"]";
    QTest::newRow("a fill on a button")
        << "browser_fill" << "button" << "Plain" << "" << QJsonObject{{"value", "x"}} << "invalid_input"
        << "is not a text field";
    QTest::newRow("a drop that lands on what covers the target")
        << "browser_drag" << "button" << "Card" << "Zone" << QJsonObject{} << "drag_failed" << "div#lid";
}

// An action the page did not take as asked answers with what happened.
void TestBrowserTools::inputFailsWithWhatHappened()
{
    QFETCH(QString, tool);
    QFETCH(QString, role);
    QFETCH(QString, name);
    QFETCH(QString, target);
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    QFETCH(QString, said);
    // The page is laid out with fixed positions. The veil spans 200 by 80 from the corner and
    // covers the button at 10 to 130 by 10 to 50; the lid lies exactly over the zone. Both drop
    // areas accept a drop, so the log would tell which of them took it.
    m_pages->page(
        QStringLiteral("/input.html"),
        "<html><head><title>Input</title></head><body style='margin:0'>"
        "<button id='covered' style='position:absolute;left:10px;top:10px;width:120px;height:40px' "
        "onclick=\"log.push('covered')\">Covered</button>"
        "<div id='veil' style='position:absolute;left:0;top:0;width:200px;height:80px' onclick=\"log.push('veil')\"></div>"
        "<button id='off' disabled style='position:absolute;left:10px;top:100px'>Off</button>"
        "<select id='pick' aria-label='Pick' style='position:absolute;left:10px;top:150px'><option value='a'>A</option>"
        "<option value='b'>B</option></select>"
        "<button id='plain' style='position:absolute;left:10px;top:200px'>Plain</button>"
        "<div id='card' draggable='true' role='button' aria-label='Card' style='position:absolute;left:10px;top:260px;"
        "width:60px;height:40px;background:#ccc'>card</div>"
        "<div id='zone' role='button' aria-label='Zone' style='position:absolute;left:200px;top:260px;width:100px;"
        "height:100px;background:#eee'></div>"
        "<div id='lid' style='position:absolute;left:200px;top:260px;width:100px;height:100px'></div>"
        "<script>window.log = []; for (const id of ['zone', 'lid']) { const e = document.getElementById(id);"
        "e.addEventListener('dragover', (ev) => ev.preventDefault());"
        "e.addEventListener('drop', (ev) => { ev.preventDefault(); log.push('drop:' + id); }); }</script></body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/input.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    const QString yaml = call(QStringLiteral("browser_snapshot"), {{"viewId", view}}).data.value("yaml").toString();
    args.insert("viewId", view);
    // A drag calls its starting element sourceRef, the other tools ref. The row's name is turned
    // into a reference here, after the snapshot.
    args.insert(tool == QLatin1String("browser_drag") ? "sourceRef" : "ref", refFor(yaml, role, name));
    if (!target.isEmpty())
        args.insert("targetRef", refFor(yaml, role, target));
    // Checked before the call, because a missing element would make the tool fail with a different
    // error and a misleading test result.
    QVERIFY2(!args.value(tool == QLatin1String("browser_drag") ? "sourceRef" : "ref").toString().isEmpty(), qPrintable(yaml));
    r = call(tool, args);
    // On an unexpected success the data is printed, which shows what the tool believes it has hit.
    QVERIFY2(!r.ok, qPrintable(QJsonDocument(r.data).toJson()));
    QCOMPARE(r.errorCode, code);
    QVERIFY2(r.errorMessage.contains(said), qPrintable(r.errorMessage));
    // Nothing was done in the element's name.
    if (tool == QLatin1String("browser_click"))
        QCOMPARE(evaluate(QStringLiteral("log.join(' ')"), view).toString(), QString());
    // The refused value must not have moved the selection: it still shows the first option, which
    // a fresh page starts with.
    if (tool == QLatin1String("browser_select_option"))
        QCOMPARE(evaluate(QStringLiteral("document.getElementById('pick').value"), view).toString(), QStringLiteral("a"));
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tabIndexOf(view)}}).ok);
}

// For a row that succeeds `said` is the complete description of what was hit, and for one that
// fails it is a part of the message. An empty code tells the two apart.
void TestBrowserTools::pointInputSaysWhatIsThere_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("logged");
    // These small helpers only name the coordinates, since a click uses x and y and a drag targetX
    // and targetY.
    const auto at = [](double x, double y) { return QJsonObject{{"x", x}, {"y", y}}; };
    const auto to = [](double x, double y) { return QJsonObject{{"targetX", x}, {"targetY", y}}; };
    QTest::newRow("a click under a transparent overlay")
        << "browser_mouse_click_xy" << at(70, 30) << "element_not_found" << "div#veil, which shows nothing there and "
                                                                           "covers button#covered" << "";
    // The overlay has a colour and text but an opacity of 0, so it shows as little as an empty
    // one. Both ways of being invisible have to be noticed.
    QTest::newRow("a click under a faded-out overlay")
        << "browser_mouse_click_xy" << at(340, 25) << "element_not_found" << "covers button#faded" << "";
    // The point lies on a span inside the button. The button is what is disabled, so the look has
    // to go up from the innermost element.
    QTest::newRow("a click on a disabled button's label")
        << "browser_mouse_click_xy" << at(50, 115) << "element_not_found" << "button#off is disabled" << "";
    QTest::newRow("a click right of the viewport")
        << "browser_mouse_click_xy" << at(5000, 20) << "invalid_input" << "outside the viewport" << "";
    QTest::newRow("a click above the page")
        << "browser_mouse_click_xy" << at(20, -1) << "invalid_input" << "outside the viewport" << "";
    // Compact JSON lists the keys of a QJsonObject in sorted order, so the whole text can be
    // compared.
    QTest::newRow("a click says what it hit")
        << "browser_mouse_click_xy" << at(50, 215) << "" << R"({"element":"button#plain","text":"Plain"})" << "plain";
    // The frame's content starts at 500 + 5 = 505 and 10 + 5 = 15, so (545, 30) is the middle of
    // the button of 80 by 30. The frames list says which frame the element was found in.
    QTest::newRow("a click in a frame of the same site says so")
        << "browser_mouse_click_xy" << at(545, 30) << ""
        << R"({"element":"button#deep","frames":["iframe#inner"],"text":"Deep"})" << "deep";
    QTest::newRow("a drop below the viewport") << "browser_drag" << to(250, 5000) << "invalid_input"
                                               << "outside the viewport" << "";
    QTest::newRow("a drop on a see-through lid over a drop zone")
        << "browser_drag" << to(250, 310) << "element_not_found" << "div#lid, which shows nothing there and covers div#zone"
        << "";
    QTest::newRow("a drop at a point says what took it")
        << "browser_drag" << to(450, 310) << "" << R"({"element":"div#open","text":""})" << "drop:open";
    // sourceRef holds the card's label here; the test replaces it with the reference before the
    // call.
    QTest::newRow("a drag whose source is covered")
        << "browser_drag" << QJsonObject{{"sourceRef", "Hidden card"}, {"targetX", 450}, {"targetY", 310}}
        << "element_not_found" << "The drag would start on div#shade" << "";
}

// An input aimed at a point is looked at first: what is there is said, and
// a point outside the page, a disabled control or a see-through element laid
// over a control fails before anything is sent.
void TestBrowserTools::pointInputSaysWhatIsThere()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    QFETCH(QString, said);
    QFETCH(QString, logged);
    // Each element logs its own name when it is used, so the log shows which of two stacked ones
    // was reached. The page also has a drop area with nothing over it, as the case that has to
    // work.
    m_pages->page(
        QStringLiteral("/points.html"),
        "<html><head><title>Points</title></head><body style='margin:0'>"
        "<button id='covered' style='position:absolute;left:10px;top:10px;width:120px;height:40px' "
        "onclick=\"log.push('covered')\">Covered</button>"
        "<div id='veil' style='position:absolute;left:0;top:0;width:200px;height:80px' onclick=\"log.push('veil')\"></div>"
        "<button id='faded' style='position:absolute;left:300px;top:10px;width:80px;height:30px' "
        "onclick=\"log.push('faded')\">Faded</button>"
        "<div id='ghost' style='position:absolute;left:290px;top:0;width:120px;height:60px;background:#f00;opacity:0' "
        "onclick=\"log.push('ghost')\">Win a prize</div>"
        "<button id='off' disabled style='position:absolute;left:10px;top:100px;width:80px;height:30px' "
        "onclick=\"log.push('off')\"><span>Off</span></button>"
        "<button id='plain' style='position:absolute;left:10px;top:200px;width:80px;height:30px' "
        "onclick=\"log.push('plain')\">Plain</button>"
        "<iframe id='inner' style='position:absolute;left:500px;top:10px;width:200px;height:100px;border:5px solid #000' "
        "srcdoc=\"<body style='margin:0'><button id='deep' style='width:80px;height:30px' "
        "onclick='parent.log.push(&quot;deep&quot;)'>Deep</button></body>\"></iframe>"
        "<div id='card' draggable='true' role='button' aria-label='Card' style='position:absolute;left:10px;top:260px;"
        "width:60px;height:40px;background:#ccc'>card</div>"
        "<div id='hidden' draggable='true' role='button' aria-label='Hidden card' style='position:absolute;left:10px;"
        "top:400px;width:60px;height:40px;background:#ccc'>card</div>"
        "<div id='shade' style='position:absolute;left:0;top:390px;width:100px;height:60px'></div>"
        "<div id='zone' role='button' aria-label='Zone' style='position:absolute;left:200px;top:260px;width:100px;"
        "height:100px;background:#eee'></div>"
        "<div id='lid' style='position:absolute;left:200px;top:260px;width:100px;height:100px'></div>"
        "<div id='open' style='position:absolute;left:400px;top:260px;width:100px;height:100px;background:#dfd'></div>"
        "<script>window.log = []; for (const id of ['zone', 'lid', 'open']) { const e = document.getElementById(id);"
        "e.addEventListener('dragover', (ev) => ev.preventDefault());"
        "e.addEventListener('drop', (ev) => { ev.preventDefault(); log.push('drop:' + id); }); }</script></body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/points.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    // The lambda keeps its own copy of the id, so it does not depend on the other locals when the
    // test ends.
    const auto closeTab = qScopeGuard([view] {
        (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tabIndexOf(view)}});
    });
    // The frame's document is written in an attribute and is loaded separately. A click before it
    // is there would hit an empty frame.
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(QStringLiteral("!!document.getElementById('inner').contentDocument"
                                                     ".getElementById('deep')"),
                                      view)
                                 .toBool(),
                             10000);
    args.insert("viewId", view);
    if (tool == QLatin1String("browser_drag")) {
        const QString yaml = call(QStringLiteral("browser_snapshot"), {{"viewId", view}}).data.value("yaml").toString();
        // The default inside toString() serves the rows that name no source: they drag the visible
        // card.
        const QString source = refFor(yaml, QStringLiteral("button"), args.value("sourceRef").toString("Card"));
        QVERIFY2(!source.isEmpty(), qPrintable(yaml));
        args.insert("sourceRef", source);
    }
    r = call(tool, args);
    const QByteArray shown = QJsonDocument(r.data).toJson(QJsonDocument::Compact);
    // Reads the page's record as one string, so that an empty string means that no handler ran and
    // a repeated entry would show.
    const auto log = [view] { return evaluate(QStringLiteral("log.join(' ')"), view).toString(); };
    if (code.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // A drag describes the place of the drop in target_hit, the other tools the point in hit.
        const QJsonObject hit = r.data.value(tool == QLatin1String("browser_drag") ? "target_hit" : "hit").toObject();
        QCOMPARE(QJsonDocument(hit).toJson(QJsonDocument::Compact), said.toUtf8());
        if (tool == QLatin1String("browser_drag"))
            QCOMPARE(r.data.value("dropped_on").toString(), hit.value("element").toString());
        // Retried, because the page runs its handlers in its own process and may be a little
        // behind the answer.
        QTRY_COMPARE_WITH_TIMEOUT(log(), logged, 10000);
        return;
    }
    QVERIFY2(!r.ok, shown.constData());
    // The failure is of one of two kinds: a point outside the viewport is the caller's mistake,
    // while a covered or disabled element belongs to the page.
    QCOMPARE(r.errorCode, code);
    QVERIFY2(r.errorMessage.contains(said), qPrintable(r.errorMessage));
    // Nothing was sent: no handler of the page ran.
    QCOMPARE(log(), QString());
}

// Asking for the address of an empty path leaves the part before the path, which is the origin the
// tools name in their messages.
QString TestBrowserTools::pageOrigin() const
{
    return m_pages->url(QString());
}

// The same server under the name localhost, which makes it another site for the browser.
QString TestBrowserTools::otherOrigin() const
{
    return QString(pageOrigin()).replace(QStringLiteral("//127.0.0.1:"), QStringLiteral("//localhost:"));
}

// Registers the pages, opens the outer one and waits in two stages: first until the documents have
// drawn, then until the engine knows their separate renderers. A failing check in here returns
// only from this function, so the callers ask currentTestFailed() afterwards.
void TestBrowserTools::openFramesOfOtherSites(QString *viewId)
{
    // The page on 127.0.0.1 holds frames of localhost, which Chromium runs
    // in processes of their own; one of them holds a frame of 127.0.0.1
    // again, in a process apart from its holder's. Each document says when
    // it has drawn.
    const QString other = otherOrigin();
    // The start of a script that each page completes with its own message and the closing
    // brackets. The second of two nested animation callbacks runs after a frame has been produced,
    // which is the sign that the document was drawn.
    const QByteArray ready = "requestAnimationFrame(() => requestAnimationFrame(() => top.postMessage(";
    // Messages with ":ready" go to window.ready and the rest to window.log, so the start-up does
    // not mix with what the tests cause. Positions and sizes are the base of the coordinates in
    // the rows; moving a frame here means computing its points anew.
    m_pages->page(
        QStringLiteral("/xsite.html"),
        QStringLiteral(
            "<html><head><title>Frames</title><style>iframe,#lid{position:absolute}</style>"
            // Listening before any frame loads: a frame that drew before the
            // page had parsed its end would otherwise say so to no one.
            "<script>window.log = []; window.ready = []; addEventListener('message', (e) =>"
            " (String(e.data).includes(':ready') ? window.ready : window.log).push(e.data));</script></head>"
            "<body style='margin:0'>"
            "<iframe id='plainf' name='plainf' src='%1/xinner.html' style='left:20px;top:20px;width:300px;"
            "height:200px;border:7px solid #444;padding:5px'></iframe>"
            "<iframe id='scaled' name='scaled' src='%1/xinner.html' style='left:400px;top:20px;width:300px;"
            "height:200px;border:0;transform:scale(1.25);transform-origin:0 0'></iframe>"
            "<iframe id='veiled' name='veiled' src='%1/xveiled.html' style='left:20px;top:300px;width:300px;"
            "height:100px;border:0'></iframe>"
            "<div id='lid' style='left:20px;top:300px;width:300px;height:100px' onclick=\"log.push('lid')\"></div>"
            "<iframe id='navf' name='navf' src='%1/xnav-a.html' style='left:400px;top:320px;width:200px;"
            "height:100px;border:0'></iframe>"
            "<iframe id='busyf' name='busyf' src='%1/xbusy.html' style='left:620px;top:320px;width:150px;"
            "height:100px;border:0'></iframe>"
            "<iframe id='boxed' sandbox='allow-scripts' style='left:400px;top:450px;width:200px;height:60px;border:0' "
            "srcdoc=\"<body style='margin:0'><button id='boxoff' disabled style='width:100px;height:30px' "
            "onclick='parent.postMessage(&quot;boxed:off&quot;, &quot;*&quot;)'>Boxed</button><script>"
            "requestAnimationFrame(() => requestAnimationFrame(() => parent.postMessage('boxed:ready', '*')));"
            "</script></body>\"></iframe>"
            "<iframe id='turned' src='%1/xturn.html' style='left:900px;top:100px;width:200px;height:100px;"
            "border:0;transform:rotate(90deg);transform-origin:0 0'></iframe>"
            "<iframe id='roofed' src='%1/xroofed.html' style='left:900px;top:450px;width:200px;height:60px;"
            "border:0'></iframe><div id='roof' style='position:absolute;left:950px;top:460px;width:100px;"
            "height:40px;background:#c96' onclick=\"log.push('roof')\"></div>"
            "<iframe id='swapf' src='%1/xswap-a.html' style='left:900px;top:550px;width:200px;height:40px;"
            "border:0'></iframe>"
            "<iframe id='leavef' src='%1/xleave.html' style='left:900px;top:620px;width:200px;height:40px;"
            "border:0'></iframe>"
            "<iframe id='dropf' src='%1/xdrop.html' style='left:1110px;top:620px;width:160px;height:60px;"
            "border:0'></iframe>"
            "<iframe id='dataf' style='left:650px;top:450px;width:200px;height:60px;border:0' "
            "src=\"data:text/html,<body style='margin:0'><button id='dataoff' disabled style='width:100px;height:30px'>"
            "Data</button><script>requestAnimationFrame(() => requestAnimationFrame(() => "
            "parent.postMessage('dataf:ready', '*')));</script></body>\"></iframe>"
            "</body></html>")
            .arg(other)
            .toUtf8());
    // A common beginning for the three buttons. Putting "top:" in front of "left:" gives each its
    // row, at 10, 60 and 110, and each is 100 by 30, so the middles lie at x 60 and y 25, 75 and
    // 125.
    const QByteArray button = "<button style='position:absolute;left:10px;width:100px;height:30px' ";
    // Used by two frames, so each message begins with the frame's name. The glass covers the
    // lowest button only, and the nested frame lies to the right of the buttons.
    m_pages->page(QStringLiteral("/xinner.html"),
                  "<html><body style='margin:0'><script>const say = (t) => parent.postMessage(window.name + ':' + t, "
                  "'*');</script>"
                  + QByteArray(button).replace("left:", "top:10px;left:") + "id='go' onclick=\"say('go')\">Go</button>"
                  + QByteArray(button).replace("left:", "top:60px;left:")
                  + "id='off' disabled onclick=\"say('off')\">Off</button>"
                  + QByteArray(button).replace("left:", "top:110px;left:") + "id='under' onclick=\"say('under')\">Under</button>"
                  "<div id='glass' style='position:absolute;left:0;top:100px;width:140px;height:60px' "
                  "onclick=\"say('glass')\"></div>"
                  "<iframe id='nest' src='" + pageOrigin().toUtf8() + "/xnest.html' style='position:absolute;"
                  "left:150px;top:10px;width:140px;height:100px;border:3px solid #888'></iframe>"
                  "<script>" + ready + "window.name + ':ready', '*')));</script></body></html>");
    // Two levels down, it reports to the top window directly, because the frame between belongs to
    // another site and would have to pass the message on.
    m_pages->page(QStringLiteral("/xnest.html"),
                  "<html><body style='margin:0'>"
                  "<button id='deepoff' disabled style='position:absolute;left:0;top:0;width:60px;height:30px' "
                  "onclick=\"top.postMessage('deepoff', '*')\">Deep off</button>"
                  "<button id='deepgo' style='position:absolute;left:0;top:40px;width:60px;height:30px' "
                  "onclick=\"top.postMessage('deepgo', '*')\">Deep go</button>"
                  "<script>" + ready + "'nest:ready', '*')));</script></body></html>");
    // The button is in order in itself; it is the outer page that lays a see-through element over
    // the whole frame.
    m_pages->page(QStringLiteral("/xveiled.html"),
                  "<html><body style='margin:0'><button id='vgo' style='width:200px;height:60px' "
                  "onclick=\"parent.postMessage('veiled:go', '*')\">Veiled go</button>"
                  "<script>" + ready + "'veiled:ready', '*')));</script></body></html>");
    // The frame is turned by the outer page, so the button's own coordinates say nothing about
    // where it is on the screen.
    m_pages->page(QStringLiteral("/xturn.html"),
                  "<html><body style='margin:0'><button id='turnb' style='width:200px;height:60px' "
                  "onclick=\"parent.postMessage('turned:go', '*')\">Turned</button>"
                  "<script>" + ready + "'turned:ready', '*')));</script></body></html>");
    // Here the cover is visible and hides the middle of the button, while the frame's edges stay
    // free.
    m_pages->page(QStringLiteral("/xroofed.html"),
                  "<html><body style='margin:0'><button id='roofb' style='width:200px;height:60px' "
                  "onclick=\"parent.postMessage('roofed:go', '*')\">Roofed go</button>"
                  "<script>" + ready + "'roofed:ready', '*')));</script></body></html>");
    // Swaps its document for another as soon as the engine waits for its
    // next drawing, between the look and the click.
    m_pages->page(QStringLiteral("/xswap-a.html"),
                  "<html><body style='margin:0'><button id='first' style='width:200px;height:40px' "
                  "onclick=\"parent.postMessage('swap:a', '*')\">First</button><script>"
                  "const raf = requestAnimationFrame.bind(window); raf(() => raf(() => "
                  "parent.postMessage('swapf:ready', '*')));"
                  "window.requestAnimationFrame = () => { location.replace('/xswap-b.html'); return 0; };"
                  "</script></body></html>");
    // A click that goes ahead after the swap would land here and log "swap:b", a document that was
    // never looked at.
    m_pages->page(QStringLiteral("/xswap-b.html"),
                  "<html><body style='margin:0'><button id='second' style='width:200px;height:40px' "
                  "onclick=\"parent.postMessage('swap:b', '*')\">Second</button></body></html>");
    // Starts to leave for a server that never answers: the new document
    // never comes, and the old one stays while the frame waits.
    StubHttpResponse silent;
    // The request is accepted but gets no answer, so the frame stays between two documents for as
    // long as the test needs.
    silent.neverAnswer = true;
    m_pages->respond(QStringLiteral("/xsilent.html"), silent);
    // Keeps the real requestAnimationFrame for its own ready message and replaces it only
    // afterwards, so the page can still report that it has drawn.
    m_pages->page(QStringLiteral("/xleave.html"),
                  "<html><body style='margin:0'><button id='stay' style='width:200px;height:40px' "
                  "onclick=\"parent.postMessage('leave:stay', '*')\">Stay</button><script>"
                  "const raf = requestAnimationFrame.bind(window); raf(() => raf(() => "
                  "parent.postMessage('leavef:ready', '*')));"
                  "window.requestAnimationFrame = () => { location.replace('/xsilent.html'); return 0; };"
                  "</script></body></html>");
    // Logs a drop through a message to the page, since the script in the frame cannot reach the
    // page's log directly.
    m_pages->page(QStringLiteral("/xdrop.html"),
                  "<html><body style='margin:0'><div id='well' style='width:200px;height:60px;background:#9cf'></div>"
                  "<script>const well = document.getElementById('well');"
                  "well.addEventListener('dragover', (e) => e.preventDefault());"
                  "well.addEventListener('drop', (e) => { e.preventDefault(); parent.postMessage('drop:well', '*'); });"
                  + ready + "'dropf:ready', '*')));</script></body></html>");
    // Two documents that differ only by a letter, in their text as well as in their messages, so a
    // look and a click both tell which of them was there.
    for (const char *doc : {"a", "b"})
        m_pages->page(QStringLiteral("/xnav-%1.html").arg(QLatin1String(doc)),
                      QStringLiteral("<html><body style='margin:0'><button id='doc' style='width:200px;height:100px' "
                                     "onclick=\"parent.postMessage('navf:%1', '*')\">Doc %1</button>"
                                     "<script>%2'navf:ready:%1', '*')));</script></body></html>")
                          .arg(QLatin1String(doc), QString::fromUtf8(ready))
                          .toUtf8());
    // Spins for 20 s once its holder asks (and is told it will: a message
    // from a spinning renderer would wait for the spin to end).
    m_pages->page(QStringLiteral("/xbusy.html"),
                  "<html><body style='margin:0'><button id='spin' style='width:150px;height:100px'>Spin</button>"
                  "<script>addEventListener('message', () => { parent.postMessage('busyf:spinning', '*');"
                  " setTimeout(() => { const end = Date.now() + 20000; while (Date.now() < end) {} }, 0); });" + ready + "'busyf:ready', '*')));</script></body></html>");
    const ToolResult r =
        call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/xsite.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The caller's string is filled before the long waits begin, so its guard closes the tab even
    // when one of them fails.
    const QString view = *viewId = r.data.value("viewId").toString();
    // plainf, scaled, veiled, navf, busyf, boxed, turned, roofed, swapf,
    // leavef, dropf and dataf; a nest in each of the first two.
    const auto drawn = [view] { return evaluate(QStringLiteral("window.ready.length"), view).toInt(); };
    // Frames of another site render outside the page's process: slow on a busy machine.
    // A failure names the frames that said they drew and whether the page was shown.
    QTRY_VERIFY2_WITH_TIMEOUT(
        drawn() == 14,
        qPrintable(QJsonDocument(evaluate(QStringLiteral("({ready: window.ready, shown: document.visibilityState, "
                                                         "focus: document.hasFocus()})"),
                                          view)
                                     .toObject())
                       .toJson(QJsonDocument::Compact)),
        60000);
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // Counts the frames that have a record of their own in the engine, as only those are looked at
    // through a separate session.
    const auto ownFrames = [d, view] {
        return d->blocking([d, view] {
            TabState *tab = d->engine->tabByView(view);
            return tab ? int(tab->frames.size()) : -1;
        });
    };
    // Otherwise these would be frames in the page's own renderer.
    QTRY_VERIFY_WITH_TIMEOUT(ownFrames() >= 13, 10000);
}

// OTHER and PAGE stand for the two origins, which are known only once the server runs; the test
// puts them in. The points are computed from the layout in openFramesOfOtherSites().
void TestBrowserTools::pointInputLooksIntoFramesOfOtherSites_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("logged");
    const auto at = [](double x, double y) { return QJsonObject{{"x", x}, {"y", y}}; };
    // The frame plainf's content starts at (32, 32): 20 + a 7 px border + 5
    // px of padding.
    QTest::newRow("a disabled button in a frame of another site")
        << "browser_mouse_click_xy" << at(92, 107) << "element_not_found"
        << "button#off in a frame of OTHER is disabled: a click on it does nothing" << "";
    // The lowest button's middle in the frame is (60, 125), so on the page it is (92, 157). The
    // glass covers y 100 to 160 in the frame and lies over it.
    QTest::newRow("a transparent overlay over a button in a frame of another site")
        << "browser_mouse_click_xy" << at(92, 157) << "element_not_found"
        << "would land on div#glass in a frame of OTHER, which shows nothing there and covers button#under" << "";
    // (60, 25) in the frame, plus 32 on both axes, gives (92, 57). The origin in the answer says
    // whose document was hit.
    QTest::newRow("a button that goes in a frame of another site")
        << "browser_mouse_click_xy" << at(92, 57) << ""
        << R"({"element":"button#go","frames":["iframe#plainf"],"origin":"OTHER","text":"Go"})" << "plainf:go";
    // The frame is enlarged from its top left corner, so the button's middle is multiplied by 1.25
    // first and then moved by the frame's position.
    QTest::newRow("a button that goes in a scaled frame of another site")
        << "browser_mouse_click_xy" << at(400 + 60 * 1.25, 20 + 25 * 1.25) << ""
        << R"({"element":"button#go","frames":["iframe#scaled"],"origin":"OTHER","text":"Go"})" << "scaled:go";
    // Turned a quarter round about its top left corner (900, 100): its
    // point (100, 30) is at (900 - 30, 100 + 100).
    QTest::newRow("a button that goes in a turned frame of another site")
        << "browser_mouse_click_xy" << at(870, 200) << ""
        << R"({"element":"button#turnb","frames":["iframe#turned"],"origin":"OTHER","text":"Turned"})" << "turned:go";
    // The nest's content starts at (32 + 150 + 3, 32 + 10 + 3).
    QTest::newRow("a disabled button in a nested frame of another site")
        << "browser_mouse_click_xy" << at(215, 60) << "element_not_found"
        << "button#deepoff in a frame of PAGE is disabled" << "";
    // The nest's content starts at (185, 45), so this point is (30, 55) in it and lies in the
    // button from 40 to 70. The frames are listed from the outside inwards.
    QTest::newRow("a button that goes in a nested frame of another site")
        << "browser_mouse_click_xy" << at(215, 100) << ""
        << R"({"element":"button#deepgo","frames":["iframe#plainf","iframe#nest"],"origin":"PAGE","text":"Deep go"})"
        << "deepgo";
    // Sandboxed: its document has an origin of its own, which the page
    // cannot reach; Chromium runs it in a process of its own too.
    QTest::newRow("a disabled button in a sandboxed frame")
        << "browser_mouse_click_xy" << at(450, 465) << "element_not_found"
        << "button#boxoff in a frame of an opaque origin is disabled" << "";
    // A data: document has an opaque origin too, but runs in the page's own
    // process: it is looked into through the page's session.
    QTest::newRow("a disabled button in a data: frame of the page's process")
        << "browser_mouse_click_xy" << at(700, 465) << "element_not_found"
        << "button#dataoff in a frame of an opaque origin is disabled" << "";
    // The border takes x from 20 to 27, so 23 lies on the frame's edge and not in its content. The
    // frame element itself is hit and no origin is named.
    QTest::newRow("a click on the border of a frame of another site")
        << "browser_mouse_click_xy" << at(23, 100) << "" << R"({"element":"iframe#plainf"})" << "";
    // The look starts with the page: what lies over the frame is found first, and the frame's
    // content is not asked at all.
    QTest::newRow("a see-through element of the page over a frame of another site")
        << "browser_mouse_click_xy" << at(100, 330) << "element_not_found"
        << "would land on div#lid, which shows nothing there and covers iframe#veiled" << "";
    // The button is found by its reference inside the frame, and the cover belongs to another
    // document, so both have to be considered.
    QTest::newRow("a click by reference on a button of a frame the page covers")
        << "browser_click" << QJsonObject{{"ref", "Veiled go"}} << "element_not_found"
        << "would land on div#lid, which shows nothing there and covers iframe#veiled" << "";
    // The button's middle is at (1000, 480), and the roof spans 950 to 1050 by 460 to 500. The
    // roof is visible, so the message does not call it see-through.
    QTest::newRow("a click by reference on a button of a frame the page roofs over")
        << "browser_click" << QJsonObject{{"ref", "Roofed go"}} << "element_not_found"
        << "The click would land on div#roof, outside the frame of the element; nothing was clicked." << "";
    // The look itself sets off the swap, through the replaced requestAnimationFrame, so the change
    // falls between the look and the click each time.
    QTest::newRow("a frame of another site that swaps its document after the look")
        << "browser_mouse_click_xy" << at(1000, 570) << "element_not_found"
        << "The frame iframe#swapf left the document that was looked at" << "";
    // The old document is still displayed but about to go. No answer comes any more, and that has
    // to be treated like a document that has changed.
    QTest::newRow("a frame of another site that starts to leave its document after the look")
        << "browser_mouse_click_xy" << at(1000, 640) << "element_not_found"
        << "The frame iframe#leavef stopped answering after it was looked at (it may be loading another document)"
        << "";
    // The well is in the frame from (1110, 620) with a size of 160 by 60, so (1190, 650) is its
    // middle.
    QTest::newRow("a drop at a point in a frame of another site says what took it")
        << "browser_drag" << QJsonObject{{"targetX", 1190}, {"targetY", 650}} << ""
        << R"({"element":"div#well","frames":["iframe#dropf"],"origin":"OTHER","text":""})" << "drop:well";
    QTest::newRow("a drop on a see-through element in a frame of another site")
        << "browser_drag" << QJsonObject{{"targetX", 92}, {"targetY", 157}} << "element_not_found"
        << "would land on div#glass in a frame of OTHER, which shows nothing there and covers button#under" << "";
}

// A point inside a frame of another site, which Chromium runs in a process
// of its own, is looked at as the page's own points are: through that
// frame's own session, nested frames too.
void TestBrowserTools::pointInputLooksIntoFramesOfOtherSites()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    QFETCH(QString, said);
    QFETCH(QString, logged);
    // Done on the fetched copy; a row that contains neither word stays as it is.
    said.replace(QStringLiteral("OTHER"), otherOrigin()).replace(QStringLiteral("PAGE"), pageOrigin());
    QString view;
    // Made before the pages are opened: it holds the address of the string, which is still empty
    // at this point.
    const auto closeTab = closingTabOf(&view);
    openFramesOfOtherSites(&view);
    // A check that fails in the helper ends only the helper, so without this the test would go on
    // without its page.
    if (QTest::currentTestFailed())
        return;
    args.insert("viewId", view);
    // The row gives the button's label in place of a reference. The frame's content may reach the
    // outline later than the page's, so snapshots are taken until the label is found.
    if (tool == QLatin1String("browser_click")) {
        QString yaml;
        QTRY_VERIFY_WITH_TIMEOUT(!refFor(yaml = call(QStringLiteral("browser_snapshot"), {{"viewId", view}})
                                                    .data.value("yaml").toString(),
                                         QStringLiteral("button"), args.value("ref").toString())
                                      .isEmpty(),
                                 10000);
        args.insert("ref", refFor(yaml, QStringLiteral("button"), args.value("ref").toString()));
    }
    if (tool == QLatin1String("browser_drag")) {
        // The source: a card laid on the page.
        (void)evaluate(QStringLiteral("const c = document.createElement('div'); c.draggable = true; c.id = 'card';"
                                      "c.setAttribute('role', 'button'); c.setAttribute('aria-label', 'Card');"
                                      "c.style.cssText = 'position:absolute;left:20px;top:450px;width:60px;height:40px;"
                                      "background:#ccc'; document.body.append(c); 0"),
                       view);
        // Taken after the card was added, since an earlier outline would have no reference for it.
        const QString yaml = call(QStringLiteral("browser_snapshot"), {{"viewId", view}}).data.value("yaml").toString();
        args.insert("sourceRef", refFor(yaml, QStringLiteral("button"), QStringLiteral("Card")));
        QVERIFY2(!args.value("sourceRef").toString().isEmpty(), qPrintable(yaml));
    }
    const ToolResult r = call(tool, args);
    const auto log = [view] { return evaluate(QStringLiteral("log.join(' ')"), view).toString(); };
    if (code.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // Both the way through the frames and the origin are part of the comparison, so a hit with
        // the right name in the wrong frame fails.
        const QJsonObject hit = r.data.value(tool == QLatin1String("browser_drag") ? "target_hit" : "hit").toObject();
        QCOMPARE(QJsonDocument(hit).toJson(QJsonDocument::Compact), said.toUtf8());
        if (tool == QLatin1String("browser_drag"))
            QCOMPARE(r.data.value("dropped_on").toString(), hit.value("element").toString());
        // The click on the frame's border has nothing to log, so there is nothing to wait for in
        // that row.
        if (!logged.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(log(), logged, 10000);
        return;
    }
    QVERIFY2(!r.ok, QJsonDocument(r.data).toJson(QJsonDocument::Compact).constData());
    QCOMPARE(r.errorCode, code);
    QVERIFY2(r.errorMessage.contains(said), qPrintable(r.errorMessage));
    // Nothing was sent: no handler of any document ran. (Messages from the
    // frames come after a turn of their event loops: a page that answers
    // shows whatever came before.)
    const ToolResult later = call(
        QStringLiteral("browser_cdp"),
        {{"method", "Runtime.evaluate"},
         {"viewId", view},
         {"params", QJsonObject{{"expression", "new Promise((done) => setTimeout(() => done(log.join(' ')), 300))"},
                                {"returnByValue", true},
                                {"awaitPromise", true}}}});
    // The script waits 300 ms inside the page before it reads the log. An immediate read could be
    // empty only because the message had not arrived yet.
    QVERIFY2(later.ok, qPrintable(later.errorMessage));
    QCOMPARE(later.data.value("result").toObject().value("result").toObject().value("value").toString(), QString());
}

// A frame that loads another document after the look is not clicked: the
// click would land on a document nobody looked at.
void TestBrowserTools::frameThatNavigatesAfterTheLookIsNotClicked()
{
    // Works one level below the tools, because the moment between the look and the click has to be
    // held open for the frame to change in it.
    QString view;
    const auto closeTab = closingTabOf(&view);
    openFramesOfOtherSites(&view);
    if (QTest::currentTestFailed())
        return;
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // The point (500, 370) is the middle of the frame navf, which starts at (400, 320) and is 200
    // by 100.
    const PointHit point = d->blocking([d, view] {
        return d->engine->hitTestPoint(d->engine->tabByView(view), 500, 370, true);
    });
    QVERIFY2(point.error.isEmpty(), qPrintable(point.error));
    QCOMPARE(point.hit.value("element").toString(), QStringLiteral("button#doc"));
    QCOMPARE(point.hit.value("text").toString(), QStringLiteral("Doc a"));
    // A session shows that the look went into the frame's own renderer; for the page's own content
    // there would be no need of one.
    QVERIFY(!point.session.isEmpty());
    // Compares the document now at the frame with the one in the stored hit. An empty text means
    // unchanged, otherwise it is the message for the caller. The hit is captured by reference, so
    // each call judges that same first look.
    const auto moved = [d, view, &point] {
        return d->blocking([d, view, &point] { return d->engine->pointMoved(d->engine->tabByView(view), point); });
    };
    // Checked once before anything changes, so that the message further down is known to come from
    // the change.
    QCOMPARE(moved(), QString());
    // The page sends its frame elsewhere on the same site (its session stays).
    (void)evaluate(QStringLiteral("document.getElementById('navf').src = '%1/xnav-b.html'; 0").arg(otherOrigin()), view);
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(QStringLiteral("window.ready.includes('navf:ready:b')"), view).toBool(), 10000);
    // The session alone would not reveal this change, so the document itself has to be compared.
    QCOMPARE(moved(), QStringLiteral("The frame iframe#navf left the document that was looked at: nothing was sent "
                                     "to it. Look at the page again."));
    // The page itself, loaded anew, is not the page looked at either.
    const PointHit fresh = d->blocking([d, view] {
        return d->engine->hitTestPoint(d->engine->tabByView(view), 500, 370, true);
    });
    // A new look sees the new document, so it is only the old hit that has become stale.
    QCOMPARE(fresh.hit.value("text").toString(), QStringLiteral("Doc b"));
    QVERIFY(call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/xsite.html")}, {"viewId", view}}).ok);
    // Still judged by the first look. Now the outer page has been replaced as well, and the
    // message names the page and not the frame.
    QVERIFY(moved().startsWith(QLatin1String("The page left the document that was looked at")));
    // A click by the tool itself looks at the document there now.
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(QStringLiteral("window.ready.length"), view).toInt(), 14, 60000);
    // Loading the outer page again puts the frame back on its first document, which is why "Doc a"
    // is expected here once the 14 documents have drawn.
    const ToolResult r = call(QStringLiteral("browser_mouse_click_xy"), {{"x", 500}, {"y", 370}, {"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("hit").toObject().value("text").toString(), QStringLiteral("Doc a"));
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(QStringLiteral("log.join(' ')"), view).toString(), QStringLiteral("navf:a"), 10000);
}

// A frame of another site whose script never lets go ends the click within
// a bound, with the tab's state, and nothing is clicked.
void TestBrowserTools::busyFrameOfAnotherSiteEndsTheClick()
{
    // The spinning frame blocks only its own renderer. The page around it goes on, and so the
    // state reported is that of a frame and not of the whole page.
    QString view;
    const auto closeTab = closingTabOf(&view);
    openFramesOfOtherSites(&view);
    if (QTest::currentTestFailed())
        return;
    (void)evaluate(QStringLiteral("document.getElementById('busyf').contentWindow.postMessage('spin', '*'); 0"), view);
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(QStringLiteral("log.includes('busyf:spinning')"), view).toBool(), 10000);
    // The middle of the frame busyf, which starts at (620, 320) and is 150 by 100. The frame has
    // announced its spin before this, so the click meets it at work.
    const ToolResult r = call(QStringLiteral("browser_mouse_click_xy"), {{"x", 695}, {"y", 370}, {"viewId", view}});
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, QStringLiteral("cdp_error"));
    // The message names the frame and the point, since the page itself looks healthy to the
    // caller.
    QVERIFY2(r.errorMessage.startsWith(QLatin1String("The frame iframe#busyf at (695, 370) is busy")),
             qPrintable(r.errorMessage));
    const QJsonObject page = r.data.value("page").toObject();
    // A state of its own, so a caller can tell that the rest of the tab is still usable.
    QCOMPARE(page.value("state").toString(), QStringLiteral("frame busy"));
    QCOMPARE(page.value("frame").toString(), QStringLiteral("iframe#busyf"));
    QCOMPARE(page.value("viewId").toString(), view);
    QCOMPARE(page.value("title").toString(), QStringLiteral("Frames"));
    // The page around it still answers.
    QCOMPARE(evaluate(QStringLiteral("document.title"), view).toString(), QStringLiteral("Frames"));
}

// While one tab's script spins, a call waiting on it holds up no other tab.
void TestBrowserTools::busyTabLeavesOtherTabsFree()
{
    // Two tabs are needed, one to get stuck and one that has to go on working meanwhile.
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}, {"newTab", true}});
    QVERIFY(r.ok);
    const QString stuck = r.data.value("viewId").toString();
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"newTab", true}});
    QVERIFY(r.ok);
    const QString free = r.data.value("viewId").toString();
    (void)evaluate(QStringLiteral("setTimeout(() => { for (;;) {} }, 0); 0"), stuck);
    // Runs on another thread, because the call waits for the stuck page and would hold up the test
    // itself.
    QFuture<ToolResult> waiting =
        QtConcurrent::run([stuck] { return call(QStringLiteral("browser_snapshot"), {{"viewId", stuck}}); });
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // Asks the engine whether the stuck tab's connection has a command under way. The checks
    // before it cover a tab or a connection that is missing.
    const auto stuckWaits = [d, stuck] {
        return d->blocking([d, stuck] {
            TabState *tab = d->engine->tabByView(stuck);
            return tab && tab->ws && tab->ws->busy();
        });
    };
    // Waits until the first call is really waiting; otherwise the calls on the other tab could
    // simply have been faster.
    QTRY_VERIFY_WITH_TIMEOUT(stuckWaits(), 10000);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(evaluate(QStringLiteral("document.title"), free).toString(), QStringLiteral("Other"));
    QVERIFY(call(QStringLiteral("browser_snapshot"), {{"viewId", free}}).ok);
    // Answered while the stuck tab's call still waits.
    QVERIFY(!waiting.isFinished());
    // Time is limited as well, so that a wait which ends just before the stuck call would not pass
    // unnoticed.
    QVERIFY(timer.elapsed() < 10000);
    // A second call on the stuck tab is told at once that it is busy.
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", stuck}});
    // The second caller is not put in line behind the first, which could take the whole time-out
    // twice.
    QVERIFY(!r.ok);
    QVERIFY2(r.errorMessage.contains(QLatin1String("busy")), qPrintable(r.errorMessage));
    // Waited for before the tabs are closed, so that no call is left running into the next test.
    QTRY_VERIFY_WITH_TIMEOUT(waiting.isFinished(), 30000);
    QCOMPARE(waiting.result().errorCode, QStringLiteral("cdp_error"));
    r = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    for (const QString &view : {stuck, free}) {
        const int index = tabIndexOf(view);
        QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", index}}).ok);
    }
}

void TestBrowserTools::dialogOfATabThePageOpenedIsAnsweredAtOnce_data()
{
    // The expected titles are what the three dialogs return to the script when dismissed:
    // undefined, false and null.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::newRow("alert") << "alert" << "answered undefined";
    QTest::newRow("confirm") << "confirm" << "answered false";
    QTest::newRow("prompt") << "prompt" << "answered null";
}

// A tab the page opens is answered from its first script on, before any
// tool has used it: its dialog holds neither it nor the page that opened it.
void TestBrowserTools::dialogOfATabThePageOpenedIsAnsweredAtOnce()
{
    QFETCH(QString, kind);
    QFETCH(QString, title);
    // The kind goes along after the #, where the opener reads it to choose the page.
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/opens.html#" + kind)}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString opener = r.data.value("viewId").toString();
    // A real click at a point within the block of 300 by 300. It counts as a user action, so this
    // window is allowed where the ones of popups.html are not.
    r = call(QStringLiteral("browser_mouse_click_xy"), {{"viewId", opener}, {"x", 100}, {"y", 100}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Finds the new tab by its address, as no call has told the test its id. An empty object means
    // that it is not there yet, and its title then reads as empty.
    const auto asking = [] {
        for (const QJsonValue &tab : call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray())
            if (tab.toObject().value("url").toString().contains(QLatin1String("/asks-")))
                return tab.toObject();
        return QJsonObject();
    };
    // The title changes only after the dialog has returned, so it proves that it was answered
    // without any tool having used the tab.
    QTRY_COMPARE_WITH_TIMEOUT(asking().value("title").toString(), title, 10000);
    // The opener answers as well, and the dialog is told to the first call on its tab.
    QCOMPARE(evaluate(QStringLiteral("document.title"), opener).toString(), QStringLiteral("Opens"));
    // Only now is the tab's id used, so the snapshot below is the first call made on that tab.
    const QString view = asking().value("viewId").toString();
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", view}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonArray dismissed = r.data.value("dialogs_dismissed").toArray();
    // Exactly one: the dialog was noted once, although it was dismissed before anybody asked.
    QCOMPARE(dismissed.size(), 1);
    QCOMPARE(dismissed.first().toObject().value("type").toString(), kind);
    QCOMPARE(dismissed.first().toObject().value("message").toString(), QStringLiteral("asked by the new tab"));
    for (const QString &tab : {view, opener})
        QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", tabIndexOf(tab)}}).ok);
}

void TestBrowserTools::browserKilledMidCallIsAnError()
{
    // On another thread, because the navigation to the stalled page would hold the test for
    // seconds, and the kill has to come in the middle of it.
    QFuture<ToolResult> loading = QtConcurrent::run(
        [this] { return call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/stalled.html")}}); });
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // Killed once the navigation waits for its load.
    QTRY_VERIFY_WITH_TIMEOUT(d->blocking([d] {
        // The navigation works in the current tab, so its connection shows when the call has begun
        // to wait.
        TabState *tab = d->engine->tabByView(d->engine->currentViewId);
        return tab && tab->ws && tab->ws->busy();
    }),
                             10000);
    // The kill hits each process on this profile, so none is left to close the connections in good
    // order. The call has to notice the loss by itself.
    for (const qint64 pid : processesOnProfile(m_chrome->profile()))
        ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(loading.isFinished(), 20000);
    ToolResult r = loading.result();
    QVERIFY(!r.ok);
    // The call that was under way ends with its own error and within the time allowed, instead of
    // waiting for a page that cannot come any more.
    QCOMPARE(r.errorCode, QStringLiteral("navigate_failed"));
    // The next call gets a fresh browser, but never its blank tab in place
    // of the page it meant.
    r = call(QStringLiteral("browser_snapshot"));
    // The loss is told once: the page the caller had in mind is gone, and an outline of an empty
    // tab would mislead it.
    QCOMPARE(r.status, 503);
    QCOMPARE(r.errorCode, QStringLiteral("browser_lost"));
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // After a navigation the caller has a page of its own again, and calls that name no tab work
    // as before.
    QVERIFY(call(QStringLiteral("browser_snapshot")).ok);
}

// The class is declared in this source file and uses Q_OBJECT, so the code the meta-object
// compiler makes for it has to be included after it; without that the class's meta-object would be
// undefined when linking.
VORLEX_TEST_MAIN(TestBrowserTools)
#include "tst_browsertools.moc"
