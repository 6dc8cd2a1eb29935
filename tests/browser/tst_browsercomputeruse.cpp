/*
 * Runs lists of screen actions against real tabs of a headless Chromium and checks which tab takes
 * them, what is reported for each action and how a run is stopped. One browser and two tabs on the
 * same logging page serve the whole suite; init() unlocks and resets both before each test or data
 * row. A test then locks a tab, calls computerUse directly or through the tool registry, and
 * compares the returned entries with what the page itself recorded. Tests that open further tabs
 * or add elements to the page clean up after themselves, as init() does not know about them.
 */
#include "core/browser/browserautomation.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/computeruse/computerusetool.h"
#include "core/tools/toolregistry.h"

#include "tests/browser/browsertestutil.h"
#include "tests/support/testenv.h"

#include <QImage>
#include <QScopeGuard>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

namespace {

// A fixture that cannot be opened gives empty bytes, so the page is served blank and the tests
// fail on its missing elements.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(BROWSER_TEST_DIR "/data/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Calls without a BrowserAgentCall, so the browser takes it as coming from the editor and not from
// an agent's conversation.
ToolResult call(const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args);
}

// As the editor, or as the agent of `conversation`: the editor's look at an
// agent's tab hands it over to the user.
QJsonValue evaluate(const QString &viewId, const QString &expression, const QString &conversation = QString())
{
    const QJsonObject args{{"viewId", viewId},
                           {"method", "Runtime.evaluate"},
                           {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
    // The two-argument form is not the same as passing an empty conversation, so the choice is
    // made here once for the callers.
    const ToolResult r = conversation.isEmpty()
                             ? call(QStringLiteral("browser_cdp"), args)
                             : BrowserAutomation::instance()->invoke(QStringLiteral("browser_cdp"), args,
                                                                     BrowserAgentCall{conversation});
    // The outer result is the CDP reply, the inner one the remote object that holds the value. If
    // a step is missing the chain ends in an undefined value, which reads as an empty string, zero
    // or false.
    return r.data.value("result").toObject().value("result").toObject().value("value");
}

// Reads the events the page noted in window.log, such as click:src:0:1. An answer that is no array
// gives an empty list; on an agent's tab pass its conversation, so that reading the log does not
// hand the tab over.
QStringList pageLog(const QString &viewId, const QString &conversation = QString())
{
    QStringList out;
    for (const QJsonValue &v : evaluate(viewId, QStringLiteral("window.log"), conversation).toArray())
        out.append(v.toString());
    return out;
}

// The select and close actions take a position while the tests keep view ids. Positions shift when
// tabs open or close, so look one up right before use and do not store it. An unknown view gives
// -1.
int indexOf(const QString &viewId)
{
    for (const QJsonValue &tab : call(QStringLiteral("browser_tabs"), {{"action", "list"}}).data.value("tabs").toArray())
        if (tab.toObject().value("viewId").toString() == viewId)
            return tab.toObject().value("index").toInt();
    return -1;
}

// Builds one action: act("wait", {{"ms", 0}}) becomes an object with ms and type. The type is
// inserted last and replaces one given in `more`.
QJsonObject act(const char *type, const QJsonObject &more = {})
{
    QJsonObject a = more;
    a.insert(QStringLiteral("type"), QLatin1String(type));
    return a;
}

} // namespace

class TestBrowserComputerUse : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void runsOnTheLockedTabNeverOnTheUnlockedCurrent();
    void currentTabWhenItIsLocked();
    void noLockedTab();
    void entriesOfEachKind();
    void keyNamesOfTheScreenActions_data();
    void keyNamesOfTheScreenActions();
    void bigCaptureComesBackScaledWithinTheCap();
    void failedCaptureIsAFailedEntry();
    void cancelDuringALongWaitFreesTheBrowser();
    void throughTheToolWhileLocked();
    void lockOfOneConversationLeavesAnotherOnItsDesktop();
    void clickSaysWhatItHit_data();
    void clickSaysWhatItHit();

private:
    // Still null in cleanupTestCase when the suite was skipped. Members are destroyed in reverse
    // order, so the page server goes before the folder with the browser's profile.
    std::unique_ptr<FakeChromeDir> m_chrome;
    std::unique_ptr<PageServer> m_pages;
    std::unique_ptr<QTemporaryDir> m_workspace;
    // The browser singleton gets a pointer to this bus, so it has to live until shutdown() in
    // cleanupTestCase.
    EventBus m_bus;
    // View ids of the two shared tabs, set once in initTestCase. Tests may lock, select and scroll
    // these tabs but must not close them.
    QString m_a;
    QString m_b;
};

void TestBrowserComputerUse::initTestCase()
{
    // The skip comes before anything is created, and cleanupTestCase relies on that.
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    // Without a display the desktop side of ComputerUse cannot act, which keeps clicks off a real
    // screen and gives the conversation test its expected error.
    qunsetenv("DISPLAY");
    // Puts the Chromium wrapper first on PATH, so it has to exist before the first browser call
    // looks for a program.
    m_chrome = std::make_unique<FakeChromeDir>();
    m_pages = std::make_unique<PageServer>();
    QVERIFY(m_pages->isListening());
    m_pages->page(QStringLiteral("/log.html"), fixture(QStringLiteral("log.html")));
    m_pages->page(QStringLiteral("/frame.html"), "<html><body>frame</body></html>");
    // Noise: its PNG is several times the inline cap.
    m_pages->page(QStringLiteral("/noise.html"),
                  "<html><body style='margin:0'><canvas id='c' width='1280' height='800'></canvas><script>"
                  "const c = document.getElementById('c').getContext('2d'); const d = c.createImageData(1280, 800);"
                  "for (let i = 0; i < d.data.length; ++i) d.data[i] = (i % 4 === 3) ? 255 : Math.random() * 256;"
                  "c.putImageData(d, 0, 0);</script></body></html>");
    // The profile folder is set before the first navigation, since that call starts the browser.
    // It also lies in the temporary folder, away from any real profile.
    BrowserAutomation::instance()->setProfileDir(m_chrome->profile());
    BrowserAutomation::instance()->setEventBus(&m_bus);
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    m_a = r.data.value("viewId").toString();
    // Without newTab the second navigation could reuse the first tab, and the two ids would be the
    // same.
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}, {"newTab", true}});
    QVERIFY(r.ok);
    m_b = r.data.value("viewId").toString();
    QVERIFY(m_a != m_b);
}

void TestBrowserComputerUse::cleanupTestCase()
{
    // Qt Test runs this slot even after initTestCase skipped; no browser was started then.
    if (!m_chrome)
        return;
    BrowserAutomation::instance()->shutdown();
    // Waits for the processes to go, because the profile folder is deleted with m_chrome and a
    // browser still alive would go on writing into it.
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
}

void TestBrowserComputerUse::init()
{
    // A new folder for each test, so screenshots, or the file that blocks them, do not carry over
    // to the next one.
    m_workspace = std::make_unique<QTemporaryDir>();
    BrowserAutomation::instance()->setWorkspaceRoot(m_workspace->path());
    // Locks, log and scroll position live in the browser and outlast a test. The scroll matters as
    // much as the log: the tests click at fixed points of the window, which would meet other
    // elements on a scrolled page. The closing 0 gives the script a plain value to return.
    for (const QString &view : {m_a, m_b}) {
        (void)call(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", view}});
        (void)evaluate(view, QStringLiteral("window.log = []; window.scrollTo(0, 0); 0"));
    }
}

void TestBrowserComputerUse::runsOnTheLockedTabNeverOnTheUnlockedCurrent()
{
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_a}}).ok);
    // Selecting B after locking A makes the current tab the unlocked one, so a run that simply
    // took the current tab would be caught.
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "select"}, {"index", indexOf(m_b)}}).ok);
    const ToolResult r =
        BrowserAutomation::instance()->computerUse(QJsonArray{act("click", {{"x", 50}, {"y", 450}})}, 2560, 1600);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Three views of the same fact: the reply names A, A's page saw the click, and B's page saw
    // nothing.
    QCOMPARE(r.data.value("viewId").toString(), m_a);
    QVERIFY2(pageLog(m_a).contains(QStringLiteral("click:src:0:1")), qPrintable(pageLog(m_a).join(' ')));
    QVERIFY(pageLog(m_b).isEmpty());
}

void TestBrowserComputerUse::currentTabWhenItIsLocked()
{
    // With both tabs locked, the lock alone cannot decide. B is expected because it is the current
    // one: it was opened last, and the test before selected it.
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_a}}).ok);
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_b}}).ok);
    const ToolResult r = BrowserAutomation::instance()->computerUse(QJsonArray{act("click", {{"x", 50}, {"y", 450}})}, 1280, 800);
    QCOMPARE(r.data.value("viewId").toString(), m_b);
}

// Relies on init() having unlocked both tabs. Even a screenshot, which changes nothing on a page,
// is refused without a locked tab.
void TestBrowserComputerUse::noLockedTab()
{
    const ToolResult r = BrowserAutomation::instance()->computerUse(QJsonArray{act("screenshot")}, 1280, 800);
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("tab_not_found"));
    QCOMPARE(r.errorMessage, QStringLiteral("No locked browser tab."));
}

void TestBrowserComputerUse::entriesOfEachKind()
{
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_a}}).ok);
    // In front: headless Chromium may never answer a capture of a tab behind
    // another while other browsers run.
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "select"}, {"index", indexOf(m_a)}}).ok);
    (void)evaluate(m_a, QStringLiteral("document.getElementById('name').focus(); 0"));
    // The order carries the results checked at the end: "hi" and then the key "a" make "hia" in
    // the focused field, and the later click takes the focus elsewhere. The third action has a
    // number as its type and must fall back to "Click" in the action field. The scroll has no
    // amount, which stands for 300 pixels down. The middle click is not supported and sits before
    // the screenshot, to show that a failed action does not end the run.
    const QJsonArray actions{act("type", {{"text", "hi"}}),
                             act("key", {{"text", "a"}}),
                             QJsonObject{{"type", 3}, {"action", "Click"}, {"x", 50}, {"y", 450}},
                             act("scroll"),
                             act("wait", {{"ms", 0}}),
                             act("drag", {{"x", 400}, {"y", 300}}),
                             act("middle_click", {{"x", 1}, {"y", 1}}),
                             act("screenshot")};
    const ToolResult r = BrowserAutomation::instance()->computerUse(actions, 1280, 800);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonArray e = r.data.value("actions_results").toArray();
    // One entry for each action, in the same order, failed ones included; the indexes below depend
    // on it.
    QCOMPARE(e.size(), actions.size());
    QCOMPARE(e.at(2).toObject().value("type").toString(), QStringLiteral("click"));
    QVERIFY(e.at(2).toObject().value("ok").toBool());
    QCOMPARE(e.at(2).toObject().value("hit").toObject().value("element").toString(), QStringLiteral("div#src"));
    for (int i = 0; i < 6; ++i)
        QVERIFY2(e.at(i).toObject().value("ok").toBool(), qPrintable(QString::number(i)));
    // Compared as a whole object, so a stray hit or path on a failed entry would fail too.
    QCOMPARE(e.at(6).toObject(),
             (QJsonObject{{"type", "middle_click"}, {"ok", false}, {"error", "unsupported action on browser backend"}}));
    // The path is relative to the workspace root and not absolute.
    QVERIFY2(e.at(7).toObject().value("path").toString().startsWith(QLatin1String(".vorlex/browser-screenshots/")),
             QJsonDocument(e.at(7).toObject()).toJson(QJsonDocument::Compact).constData());
    QCOMPARE(r.data.value("backend").toString(), QStringLiteral("browser-cdp"));
    // Decoding the picture proves more than a non-empty string would: a cut-off or wrongly encoded
    // PNG gives a null image.
    const QImage image =
        QImage::fromData(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), "PNG");
    QVERIFY(!image.isNull());
    QCOMPARE(evaluate(m_a, QStringLiteral("document.getElementById('name').value")).toString(), QStringLiteral("hia"));
    // init() set the scroll to 0, so 300 is what the one scroll action added.
    QCOMPARE(evaluate(m_a, QStringLiteral("window.scrollY")).toInt(), 300);
}

// Each row starts from the text "ab" with the caret behind the b, at position 2. From there Left
// leaves the caret at 1, and ctrl+a selects from 0 to 2.
void TestBrowserComputerUse::keyNamesOfTheScreenActions_data()
{
    QTest::addColumn<QJsonObject>("action");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("expected");
    // JSON.stringify makes a line break visible and adds quotes, so the expected text after Return
    // is a quote, ab, a backslash, n and a quote.
    const QString value = QStringLiteral("JSON.stringify(document.getElementById('notes').value)");
    QTest::newRow("Return") << act("key", {{"text", "Return"}}) << value << "\"ab\\n\"";
    // This row gives the name under "key" where the others use "text"; both spellings must work.
    QTest::newRow("BackSpace") << act("key", {{"key", "BackSpace"}}) << value << "\"a\"";
    QTest::newRow("ctrl+a") << act("key", {{"text", "ctrl+a"}})
                            << "document.getElementById('notes').selectionStart + ':' + "
                               "document.getElementById('notes').selectionEnd"
                            << "0:2";
    QTest::newRow("Left") << act("key", {{"text", "Left"}}) << "String(document.getElementById('notes').selectionEnd)"
                          << "1";
    QTest::newRow("shift+a types the capital") << act("key", {{"text", "shift+a"}}) << value << "\"abA\"";
    QTest::newRow("shift+1 types its sign") << act("key", {{"text", "shift+1"}}) << value << "\"ab!\"";
}

// The X key names a screen-action list uses reach the page as real keys.
void TestBrowserComputerUse::keyNamesOfTheScreenActions()
{
    QFETCH(QJsonObject, action);
    QFETCH(QString, check);
    QFETCH(QString, expected);
    // Locked before the field is prepared. The text and caret are set again for each row, since
    // init() leaves the field as the last row left it.
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_a}}).ok);
    (void)evaluate(m_a, QStringLiteral("{ const n = document.getElementById('notes'); n.value = 'ab'; n.focus(); "
                                       "n.setSelectionRange(2, 2); } 0"));
    const ToolResult r = BrowserAutomation::instance()->computerUse(QJsonArray{action}, 1280, 800);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject entry = r.data.value("actions_results").toArray().first().toObject();
    QVERIFY2(entry.value("ok").toBool(), qPrintable(entry.value("error").toString()));
    // Polled, because the page may handle the key a moment after the run has returned.
    QTRY_COMPARE(evaluate(m_a, check).toString(), expected);
}

// The canvas has 1280 x 800 = 1,024,000 pixels with three random bytes each, about 3 MB that PNG
// cannot shrink much. The file on disk keeps that size, while the inline copy has to be scaled
// down to 400,000 bytes or less.
void TestBrowserComputerUse::bigCaptureComesBackScaledWithinTheCap()
{
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/noise.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString view = r.data.value("viewId").toString();
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", view}}).ok);
    r = BrowserAutomation::instance()->computerUse(QJsonArray{act("screenshot")}, 1280, 800);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject entry = r.data.value("actions_results").toArray().first().toObject();
    QVERIFY2(entry.value("ok").toBool(), qPrintable(entry.value("error").toString()));
    // The saved file is the whole capture, over the cap.
    QVERIFY(QFileInfo(QDir(m_workspace->path()).filePath(entry.value("path").toString())).size() > 400000);
    // The cap is on the PNG itself, so the text is decoded before it is measured: base64 is a
    // third longer, and 400,000 bytes become over 533,000 characters.
    const QByteArray inline_ = QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1());
    QVERIFY(!inline_.isEmpty());
    QVERIFY(inline_.size() <= 400000);
    QCOMPARE(r.data.value("screenshot_bytes").toInteger(), qint64(inline_.size()));
    const QImage image = QImage::fromData(inline_, "PNG");
    QVERIFY(!image.isNull());
    const double scale = r.data.value("screenshot_scale").toDouble();
    QVERIFY(scale > 0 && scale < 1);
    // The reported scale must fit the picture, as a reader needs it to turn image points back into
    // page points. At a scale of 0.25 the width should be 320, and 318 to 322 passes to leave room
    // for rounding.
    QVERIFY(qAbs(image.width() - 1280 * scale) <= 2);
    (void)call(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", view}});
    // init() unlocks only the two shared tabs, so this one is unlocked and closed here. Left open,
    // it could be picked as the locked or current tab in a later test.
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", indexOf(view)}}).ok);
}

void TestBrowserComputerUse::failedCaptureIsAFailedEntry()
{
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_a}}).ok);
    // Opening a file does not create its parent folder, so this must come first or the blocker
    // could not be made.
    QDir(m_workspace->path()).mkpath(QStringLiteral(".vorlex"));
    // A plain file takes the name of the screenshot folder. The folder can then not be created, so
    // saving fails although the browser took the picture.
    QFile blocker(m_workspace->path() + QStringLiteral("/.vorlex/browser-screenshots"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const ToolResult r = BrowserAutomation::instance()->computerUse(QJsonArray{act("screenshot")}, 1280, 800);
    // The run as a whole still succeeds; the failure is told in the entry alone, with a reason,
    // and neither a path nor an inline picture is offered.
    QVERIFY(r.ok);
    const QJsonObject entry = r.data.value("actions_results").toArray().first().toObject();
    QCOMPARE(entry.value("ok").toBool(), false);
    QVERIFY(!entry.value("error").toString().isEmpty());
    QVERIFY(!entry.contains("path"));
    QVERIFY(!r.data.contains("screenshot_png_base64"));
}

void TestBrowserComputerUse::cancelDuringALongWaitFreesTheBrowser()
{
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_a}}).ok);
    ToolExecutionContext stop;
    // The context is copied into the lambda, but the copies share this token, so a cancel from the
    // test's thread reaches the run in the pool.
    stop.cancelToken = std::make_shared<CancellationToken>();
    QElapsedTimer timer;
    timer.start();
    QFuture<ToolResult> run = QtConcurrent::run([stop] {
        return BrowserAutomation::instance()->computerUse(
            QJsonArray{act("wait", {{"ms", 10000}}), act("wait", {{"ms", 10000}}), act("wait", {{"ms", 10000}}),
                       act("click", {{"x", 50}, {"y", 450}})},
            1280, 800, stop);
    });
    // The timer fires from the event loop that the waiting macro below keeps running. Calling
    // run.result() right away would block this thread, and the cancel would not be sent.
    QTimer::singleShot(300, this, [&stop] { stop.cancelToken->requestCancel(); });
    // The three waits add up to 30 seconds, so a run that ends within 20 was cut short and did not
    // simply finish.
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 20000);
    QCOMPARE(run.result().status, 499);
    // The engine's thread is free again at once, and the click never came.
    QVERIFY(pageLog(m_a).isEmpty());
    // Taken after pageLog(), which needs an answer from the browser, so the limit covers the time
    // until the engine serves calls again.
    QVERIFY(timer.elapsed() < 20000);
}

void TestBrowserComputerUse::throughTheToolWhileLocked()
{
    PermissionEngine permissions(&m_bus);
    // Granted for the session before the first call, so that the registry has the permission at
    // hand and no question waits for an answer.
    QVERIFY(permissions.grant(QStringLiteral("terminal.execute"), QStringLiteral("session")));
    ToolRegistry registry(&permissions, &m_bus, nullptr);
    registry.registerTool(std::make_unique<ComputerUseTool>());
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_a}}).ok);
    ToolResult r = registry.invoke(QStringLiteral("ComputerUse"),
                                   {{"actions", QJsonArray{act("click", {{"x", 50}, {"y", 450}})}}}, {});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The routed field is set for a run that went to the browser; the conversation test below
    // checks that it is absent on the desktop side.
    QCOMPARE(r.data.value("routed").toString(), QStringLiteral("browser-cdp"));
    QCOMPARE(r.data.value("viewId").toString(), m_a);

    // The registry's deadline ends the run inside its wait.
    ToolInvokeOptions options;
    // Half a second against 30 seconds of waits. The deadline gives status 408, where a cancel by
    // the caller gives 499, so the two can be told apart.
    options.timeoutMs = 500;
    QElapsedTimer timer;
    timer.start();
    const QJsonArray waits{act("wait", {{"ms", 10000}}), act("wait", {{"ms", 10000}}), act("wait", {{"ms", 10000}})};
    r = registry.invoke(QStringLiteral("ComputerUse"), {{"actions", waits}}, options);
    QCOMPARE(r.status, 408);
    // Listing the tabs needs the browser as well, so it answers in time only if the run was really
    // stopped and not just abandoned by the registry.
    QVERIFY(call(QStringLiteral("browser_tabs"), {{"action", "list"}}).ok);
    QVERIFY(timer.elapsed() < 20000);
}

// A tab one conversation locked takes neither the screen actions of another
// conversation nor turns them away: those go to the other's desktop.
void TestBrowserComputerUse::lockOfOneConversationLeavesAnotherOnItsDesktop()
{
    const QString a = QStringLiteral("conv-lock-a");
    const QString b = QStringLiteral("conv-lock-b");
    // Opened in the name of conversation A, which makes the tab A's own. The calls on it below
    // carry A's id for the same reason.
    ToolResult r = BrowserAutomation::instance()->invoke(
        QStringLiteral("browser_navigate"), {{"url", m_pages->url("/log.html")}, {"newTab", true}}, BrowserAgentCall{a});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString aView = r.data.value("viewId").toString();
    // A failing check returns from the test early, and the guard still closes the tab then. It
    // copies the view id and looks up the position when it runs, not now.
    const auto closeA = qScopeGuard([aView] {
        (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}, {"index", indexOf(aView)}});
    });
    r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", aView}},
                                              BrowserAgentCall{a});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Without an argument the question is whether there is a lock at all; with a conversation,
    // whether that one is held back by its own lock. B must get no, or its actions would be sent
    // to the browser.
    QVERIFY(BrowserAutomation::instance()->isLocked());
    QVERIFY(BrowserAutomation::instance()->isLocked(a));
    QVERIFY(!BrowserAutomation::instance()->isLocked(b));

    PermissionEngine permissions(&m_bus);
    QVERIFY(permissions.grant(QStringLiteral("terminal.execute"), QStringLiteral("session")));
    ToolRegistry registry(&permissions, &m_bus, nullptr);
    registry.registerTool(std::make_unique<ComputerUseTool>());
    // The same click is sent for both conversations, so only the id in the options can explain the
    // different outcome.
    const QJsonObject click{{"actions", QJsonArray{act("click", {{"x", 50}, {"y", 450}})}}};
    ToolInvokeOptions asB;
    asB.conversationId = b;
    // No display here: B's desktop says so, where the browser said it had no tab.
    r = registry.invoke(QStringLiteral("ComputerUse"), click, asB);
    QVERIFY(!r.ok);
    // The error comes from the desktop side. The browser would have said tab_not_found, so the
    // code shows which way the call went, and the empty log shows that A's page was left alone.
    QCOMPARE(r.errorCode, QStringLiteral("computer_use_unavailable"));
    QVERIFY(!r.data.contains("routed"));
    QVERIFY(pageLog(aView, a).isEmpty());

    // The counterpart: with A's id the click reaches the tab, which also proves that B's failed
    // attempt did not disturb the lock.
    ToolInvokeOptions asA;
    asA.conversationId = a;
    r = registry.invoke(QStringLiteral("ComputerUse"), click, asA);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("routed").toString(), QStringLiteral("browser-cdp"));
    QCOMPARE(r.data.value("viewId").toString(), aView);
    QVERIFY2(pageLog(aView, a).contains(QStringLiteral("click:src:0:1")), qPrintable(pageLog(aView, a).join(' ')));

    r = BrowserAutomation::instance()->invoke(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", aView}},
                                              BrowserAgentCall{a});
    QVERIFY(r.ok);
    QVERIFY(!BrowserAutomation::instance()->isLocked(a));
}

// The setup scripts put something over the point (50, 450), where the plain page has div#src. They
// end in 0 so that the test can tell a script that ran from one that threw.
void TestBrowserComputerUse::clickSaysWhatItHit_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("said");
    QTest::newRow("a plain click names its element") << "" << true << "div#src";
    // The overlay covers 0 to 200 across and 400 to 500 down, so it takes the click in place of
    // the element seen through it.
    QTest::newRow("a click under a see-through overlay")
        << "const v = document.createElement('div'); v.id = 'veil'; v.style.cssText = 'position:absolute;left:0;"
           "top:400px;width:200px;height:100px;z-index:9'; document.body.appendChild(v); 0"
        << false << "div#veil";
    // The button covers 20 to 80 across and 420 to 480 down. A disabled button swallows a click
    // without an event, so the page alone could not tell what happened.
    QTest::newRow("a click on a disabled button")
        << "const s = document.getElementById('src'); const b = document.createElement('button'); b.id = 'off';"
           "b.disabled = true; b.textContent = 'Off'; b.style.cssText = 'position:absolute;left:20px;top:420px;"
           "width:60px;height:60px;z-index:9'; document.body.appendChild(b); 0"
        << false << "button#off is disabled";
    // localhost beside the page's 127.0.0.1: a frame in a process of its own.
    QTest::newRow("a click on a disabled button in a frame of another site")
        << "window.frameDrawn = false; addEventListener('message', () => window.frameDrawn = true);"
           "const f = document.createElement('iframe'); f.id = 'xf'; f.src = location.origin.replace('127.0.0.1',"
           " 'localhost') + '/xoff.html'; f.style.cssText = 'position:absolute;left:0;top:400px;width:200px;"
           "height:100px;border:0;z-index:9'; document.body.appendChild(f); 0"
        << false << "button#off in a frame of http://localhost:";
}

// A screen click in the locked tab is looked at first, as the browser's own
// click at a point is: what took it is said, a swallowed click is not sent.
void TestBrowserComputerUse::clickSaysWhatItHit()
{
    QFETCH(QString, setup);
    QFETCH(bool, ok);
    QFETCH(QString, said);
    // Served before the setup runs, because the frame row loads it at once. The page reports back
    // after two animation frames, when its button has been drawn and can be hit.
    m_pages->page(QStringLiteral("/xoff.html"),
                  "<html><body style='margin:0'><button id='off' disabled style='width:200px;height:100px' "
                  "onclick=\"parent.postMessage('click', '*')\">Off</button><script>requestAnimationFrame(() => "
                  "requestAnimationFrame(() => parent.postMessage('drawn', '*')));</script></body></html>");
    // A number comes back only if the script reached its final 0; an exception gives no value.
    if (!setup.isEmpty())
        QVERIFY(evaluate(m_a, setup).isDouble());
    // The tab is shared with the rows and tests that follow, and init() does not remove elements.
    // An overlay left behind would take their clicks too.
    const auto cleanUp = qScopeGuard([this] {
        (void)evaluate(m_a, QStringLiteral("for (const e of document.querySelectorAll('#veil, #off, #xf')) e.remove(); 0"));
    });
    // Only the frame row sets frameDrawn to false and has to wait for the message. In the other
    // rows the value is undefined or already true, and the condition holds at once.
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(m_a, QStringLiteral("window.frameDrawn !== false")).toBool(), 10000);
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", m_a}}).ok);
    const ToolResult r =
        BrowserAutomation::instance()->computerUse(QJsonArray{act("click", {{"x", 50}, {"y", 450}})}, 1280, 800);
    // A refused click fails its own entry and not the run, so this must hold in all rows.
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject entry = r.data.value("actions_results").toArray().at(0).toObject();
    const QByteArray shown = QJsonDocument(entry).toJson(QJsonDocument::Compact);
    QCOMPARE(entry.value("ok").toBool(), ok);
    if (ok) {
        QCOMPARE(entry.value("hit").toObject().value("element").toString(), said);
        QVERIFY2(pageLog(m_a).contains(QStringLiteral("click:src:0:1")), qPrintable(pageLog(m_a).join(' ')));
    } else {
        // Searched for and not compared whole: the message has more words around it, and the
        // frame's address ends in a port that the expected text leaves out.
        QVERIFY2(entry.value("error").toString().contains(said), shown.constData());
        // The log is joined so that a click on whatever element would be found. For a refused
        // click, nothing at all may have reached the page.
        QVERIFY2(!pageLog(m_a).join(' ').contains(QLatin1String("click")), qPrintable(pageLog(m_a).join(' ')));
    }
}

VORLEX_TEST_MAIN(TestBrowserComputerUse)
#include "tst_browsercomputeruse.moc"
