/*
 * Runs the browser tools end to end against a real Chromium and checks both what a tool answers
 * and what the page itself then shows. The tests share one BrowserAutomation instance, one profile
 * and one local page server, set up before the first of them and shut down after the last. A test
 * puts its HTML on the server, opens it in a new tab with browser_navigate, and hands the viewId
 * from that answer to the calls that follow. Page state is read back through evaluate, polled
 * where the effect may come after the answer. Tests close their tab at the end, so that the next
 * one starts from its own.
 */
#include "core/browser/browserautomation.h"

#include "tests/browser/browsertestutil.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest/QtTest>

namespace {

// Every tool call here is made in the name of conversation "c1". Tests that lock a tab and then
// run screen actions must give the same id in their ToolExecutionContext, since the lock is taken
// under this one.
ToolResult call(const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args, BrowserAgentCall{QStringLiteral("c1")});
}

QJsonValue evaluate(const QString &viewId, const QString &expression)
{
    // returnByValue asks for the value itself instead of a handle to an object living in the page.
    const ToolResult r = call(QStringLiteral("browser_cdp"),
                              {{"method", "Runtime.evaluate"},
                               {"viewId", viewId},
                               {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}});
    // The outer "result" is the tool's field for the protocol reply, the inner one the object
    // Runtime.evaluate describes, and "value" its plain value. If a level is missing the chain
    // ends in an undefined value, which toString() turns into an empty string, so a polling caller
    // simply tries again.
    return r.data.value("result").toObject().value("result").toObject().value("value");
}

// The reference a snapshot line hands out for an element of that role and name.
QString refOf(const QString &yaml, const QString &role, const QString &name)
{
    // For role "button" and name "Shadowed" the line "  - button [e5]: Shadowed" gives "e5". Role
    // and name are escaped so that they match literally, and the multiline option lets ^ and $
    // stand for the ends of one line, not of the whole snapshot. Without a match the result is
    // empty, which callers must check for.
    const QRegularExpression line(QStringLiteral("^\\s*- %1 \\[(e\\d+)\\]: %2$")
                                      .arg(QRegularExpression::escape(role), QRegularExpression::escape(name)),
                                  QRegularExpression::MultilineOption);
    return line.match(yaml).captured(1);
}

QString dump(const ToolResult &r)
{
    // ok prints as 1 or 0. Message and JSON go in with one arg() call, so a "%3" inside an error
    // message is left as it is and not taken for a place to fill.
    return QStringLiteral("%1 %2 %3").arg(r.ok).arg(r.errorMessage, QString::fromUtf8(QJsonDocument(r.data).toJson(QJsonDocument::Compact)));
}

} // namespace

class TestBrowserPages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void brokenPageCallsSayWhereThePageIs_data();
    void brokenPageCallsSayWhereThePageIs();
    void pageSlowToLetGoKeepsItsTab();
    void clickByReferenceReachesWhatAPlainClickReaches_data();
    void clickByReferenceReachesWhatAPlainClickReaches();
    void wholePageOverTheDecodeLimitComesScaled_data();
    void wholePageOverTheDecodeLimitComesScaled();
    void screenActionsInTheLockedTabDoWhatTheySay_data();
    void screenActionsInTheLockedTabDoWhatTheySay();
    void screenActionThatDoesNothingSaysSo_data();
    void screenActionThatDoesNothingSaysSo();
    void downloadOfAClickIsInItsOwnAnswer_data();
    void downloadOfAClickIsInItsOwnAnswer();

private:
    // Both are created in initTestCase and used by all tests. m_chrome stays null when Chromium is
    // missing, and cleanupTestCase relies on that to tell that nothing was started.
    std::unique_ptr<FakeChromeDir> m_chrome;
    std::unique_ptr<PageServer> m_pages;
};

void TestBrowserPages::initTestCase()
{
    // A skip in initTestCase skips every test of the class, though cleanupTestCase still runs
    // afterwards.
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    m_chrome = std::make_unique<FakeChromeDir>();
    m_pages = std::make_unique<PageServer>();
    QVERIFY(m_pages->isListening());
    // Has to come before the first tool call, so that the browser runs on the test's profile and
    // cleanupTestCase can find its processes by it.
    BrowserAutomation::instance()->setProfileDir(m_chrome->profile());
    m_pages->page(QStringLiteral("/other.html"), "<html><head><title>Other</title></head><body>other</body></html>");
}

void TestBrowserPages::cleanupTestCase()
{
    if (!m_chrome)
        return;
    // The processes may take a moment to go after shutdown, hence the polling. It happens while
    // m_chrome still exists, because the profile path is what they are looked up by.
    BrowserAutomation::instance()->shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
}

void TestBrowserPages::brokenPageCallsSayWhereThePageIs_data()
{
    QTest::addColumn<QByteArray>("script");
    // An open alert holds up the page's script until it is dismissed, and the timer then brings
    // the next one at once, so the page is hardly ever free to answer.
    QTest::newRow("alerts in a loop") << QByteArray("setInterval(() => alert('again'), 0);");
    // The handler runs only when the tab is told to leave, so this row is about the navigation
    // further down. It spins for 30 seconds, three times what the test allows that call.
    QTest::newRow("a spinning beforeunload")
        << QByteArray("addEventListener('beforeunload', () => { const t = Date.now(); while (Date.now() - t < 30000); });");
    // The document is replaced about 20 ms after each load, so whatever a tool was asking may
    // vanish under it halfway.
    QTest::newRow("a page reloading itself") << QByteArray("setTimeout(() => location.reload(), 20);");
}

// Each call on a page that holds on to its tab ends soon, far from the
// time-outs it would otherwise wait out, and says where the tab really is.
void TestBrowserPages::brokenPageCallsSayWhereThePageIs()
{
    QFETCH(QByteArray, script);
    // One address per row: "alerts in a loop" is served as /broken-alerts-in-a-loop.html. The
    // title stands before the script in the page, so it is set whatever the script does next.
    const QString path = QStringLiteral("/broken-%1.html").arg(QTest::currentDataTag()).replace(' ', '-');
    m_pages->page(path, "<html><head><title>Broken</title></head><body><button>b</button><script>" + script
                            + "</script></body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url(path)}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    const QString view = r.data.value("viewId").toString();
    QCOMPARE(r.data.value("title").toString(), QStringLiteral("Broken"));
    QElapsedTimer timer;
    // Neither tool has to succeed on such a page. What is required is an answer within 10 seconds
    // and, on failure, a description of the page. The timer is started anew for each call, so one
    // slow call is not charged to the next.
    for (const char *tool : {"browser_take_screenshot", "browser_snapshot"}) {
        timer.start();
        r = call(QLatin1String(tool), {{"viewId", view}});
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QStringLiteral("%1: %2 ms").arg(tool).arg(timer.elapsed())));
        if (!r.ok) {
            // A failure says what the page is doing and where it is.
            const QJsonObject page = r.data.value("page").toObject();
            QVERIFY2(!page.value("state").toString().isEmpty(), qPrintable(dump(r)));
            QCOMPARE(page.value("title").toString(), QStringLiteral("Broken"));
        }
    }
    timer.start();
    // Leaving, unlike looking, has to work on all the broken pages, and within the same 10
    // seconds.
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"viewId", view}});
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QStringLiteral("navigate: %1 ms").arg(timer.elapsed())));
    QVERIFY2(r.ok, qPrintable(dump(r)));
    // The answer is where the tab is, and that is where the page shows.
    QVERIFY(r.data.value("left").toBool());
    QCOMPARE(r.data.value("url").toString(), m_pages->url("/other.html"));
    QCOMPARE(r.data.value("title").toString(), QStringLiteral("Other"));
    // The view id is read from the answer again, because a page that would not let go may have
    // been left for another tab. Asking that view for its title and address checks the answer
    // against the page itself.
    const QString now = r.data.value("viewId").toString();
    QCOMPARE(evaluate(now, QStringLiteral("document.title + ' ' + location.href")).toString(),
             QStringLiteral("Other ") + m_pages->url("/other.html"));
    (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}});
}

// A page busy for longer than a navigation waits before asking it, that
// then answers, is slow, not stuck: the tab itself goes on, not a fresh one.
void TestBrowserPages::pageSlowToLetGoKeepsItsTab()
{
    // Busy for 4 seconds when asked to leave, then free again, in contrast to the 30 seconds of
    // the spinning row above.
    m_pages->page(QStringLiteral("/slow-to-leave.html"),
                  "<html><head><title>Slow</title></head><body><script>addEventListener('beforeunload', () => {"
                  " const t = Date.now(); while (Date.now() - t < 4000); });</script></body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/slow-to-leave.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    const QString view = r.data.value("viewId").toString();
    // Read before leaving, as the base for the check at the end: if the slow page is entry 2, the
    // next page in the same tab makes it 3 and the probe reads "Other 3". A fresh tab would start
    // its count over.
    const int entries = evaluate(view, QStringLiteral("history.length")).toInt();
    r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/other.html")}, {"viewId", view}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    QVERIFY(r.data.value("left").toBool());
    // Two signs that the tab was kept: no left_busy_page in the answer, and the same view id as
    // before.
    QVERIFY2(!r.data.contains("left_busy_page"), qPrintable(dump(r)));
    QCOMPARE(r.data.value("viewId").toString(), view);
    // Its history goes on from the slow page.
    QCOMPARE(evaluate(view, QStringLiteral("document.title + ' ' + history.length")).toString(),
             QStringLiteral("Other %1").arg(entries + 1));
    (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}});
}

void TestBrowserPages::clickByReferenceReachesWhatAPlainClickReaches_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("clicked");
    // For the document, the element at the click point is the host, not the button, and a closed
    // root cannot be reached through host.shadowRoot. A check that compares only against the
    // button itself would refuse this click.
    QTest::newRow("a button in a closed shadow root")
        << QByteArray("<div id='host'></div><script>const root = document.getElementById('host').attachShadow({mode: "
                      "'closed'}); root.innerHTML = \"<button style='width:200px;height:60px'>Shadowed</button>\";"
                      "root.querySelector('button').onclick = () => { window.clicked = 'shadowed'; };</script>")
        << "button" << "Shadowed" << "shadowed";
    // The span comes after the input and covers it, so a click lands on the span. As both are
    // inside the label, the browser passes the click on to the checkbox, which goes from off to
    // on: "toggled true".
    QTest::newRow("a toggle switch drawn over its box")
        << QByteArray("<label style='position:relative;display:inline-block;width:80px;height:40px'>"
                      "<input type='checkbox' id='t' aria-label='Dark mode' style='position:absolute;inset:0;margin:0;"
                      "width:100%;height:100%;opacity:0' onchange=\"window.clicked = 'toggled ' + this.checked\">"
                      "<span style='position:absolute;inset:0;background:#2a6;border-radius:20px'></span></label>")
        << "checkbox" << "Dark mode" << "toggled true";
    // With pointer-events off, the checkbox itself cannot be hit at all; the click falls through
    // to the label around it. The checkbox has no name of its own, so the snapshot names it by the
    // label's text.
    QTest::newRow("a checkbox hidden inside its label")
        << QByteArray("<label style='display:inline-block;padding:20px;font-size:20px'><input type='checkbox' "
                      "style='position:absolute;opacity:0;pointer-events:none' onchange=\"window.clicked = "
                      "'accepted ' + this.checked\"><span>Accept the terms</span></label>")
        << "checkbox" << "Accept the terms" << "accepted true";
}

// A click by reference goes through where a click at the same point does:
// what it reaches is the element, inside it, its label or its shadow host.
void TestBrowserPages::clickByReferenceReachesWhatAPlainClickReaches()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, role);
    QFETCH(QString, name);
    QFETCH(QString, clicked);
    const QString path = QStringLiteral("/click-%1.html").arg(QTest::currentDataTag()).replace(' ', '-');
    m_pages->page(path, "<html><head><title>Click</title></head><body style='margin:20px'>" + body + "</body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url(path)}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    const QString view = r.data.value("viewId").toString();
    // The snapshot has to come first: it hands out the references that browser_click takes.
    r = call(QStringLiteral("browser_snapshot"), {{"viewId", view}});
    const QString ref = refOf(r.data.value("yaml").toString(), role, name);
    QVERIFY2(!ref.isEmpty(), qPrintable(r.data.value("yaml").toString()));
    r = call(QStringLiteral("browser_click"), {{"viewId", view}, {"ref", ref}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    // Until the handler has run, the probe reads "undefined", so the loop keeps asking. Comparing
    // with the row's own word shows that the intended element got the click, not merely that some
    // click was sent.
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(view, QStringLiteral("String(window.clicked)")).toString(), clicked, 10000);
    (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}});
}

void TestBrowserPages::wholePageOverTheDecodeLimitComesScaled_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // At 4 bytes a pixel this is 1280 * 100067 * 4 = 512,343,040 bytes, nearly all of it from the
    // height.
    QTest::newRow("a very long page") << 1280 << 100067;
    // 16384 * 16384 * 4 is 1,073,741,824 bytes, with both sides large, so scaling cannot be
    // decided from the height alone.
    QTest::newRow("a page wide and long") << 16384 << 16384;
}

// A whole page larger than a picture can be decoded here comes back scaled
// down, the whole of it, and says so; never an empty picture.
void TestBrowserPages::wholePageOverTheDecodeLimitComesScaled()
{
    QFETCH(int, width);
    QFETCH(int, height);
    m_pages->page(QStringLiteral("/long.html"),
                  QStringLiteral("<html><body style='margin:0'><div style='width:%1px;height:%2px;background:"
                                 "linear-gradient(#ff0000, #0000ff)'></div></body></html>")
                      .arg(width)
                      .arg(height)
                      .toUtf8());
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/long.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    const QString view = r.data.value("viewId").toString();
    r = call(QStringLiteral("browser_take_screenshot"), {{"viewId", view}, {"fullPage", true}});
    // The answer carries the whole picture in base64; the cut at 400 characters keeps a failure
    // message readable.
    QVERIFY2(r.ok, qPrintable(dump(r).left(400)));
    // fromData gives a null image for empty or broken data and for a picture over the image
    // reader's memory limit, so the isNull() check below covers all three.
    const QImage shot =
        QImage::fromData(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), "PNG");
    QVERIFY2(!shot.isNull(), qPrintable(dump(r).left(400)));
    const double pageScale = r.data.value("page_scale").toDouble();
    // A missing page_scale reads as 0 and fails here too. Exactly 1 would mean the page was not
    // scaled, which these sizes rule out.
    QVERIFY2(pageScale > 0 && pageScale < 1, qPrintable(dump(r).left(400)));
    QVERIFY(r.data.value("note").toString().contains(QLatin1String("of its size")));
    // The whole page: its top red, its bottom blue.
    QVERIFY(shot.pixelColor(shot.width() / 2, 1).red() > 200);
    // The gradient makes a cut visible: if the picture ended halfway down the page, its last rows
    // would have about 128 of blue, well under 200.
    QVERIFY(shot.pixelColor(shot.width() / 2, shot.height() - 2).blue() > 200);
    const double aspect = double(shot.height()) / shot.width();
    // Scaling rounds to whole pixels, so the proportions are compared within 5 percent. For the
    // long page 100067 / 1280 is about 78.2, and anything from about 74.3 to 82.1 passes. This
    // also catches a picture cut at the side, which the two colour checks would miss.
    QVERIFY2(qAbs(aspect - double(height) / width) / (double(height) / width) < 0.05,
             qPrintable(QStringLiteral("%1 x %2").arg(shot.width()).arg(shot.height())));
    (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}});
}

void TestBrowserPages::screenActionsInTheLockedTabDoWhatTheySay_data()
{
    QTest::addColumn<QJsonArray>("actions");
    QTest::addColumn<QString>("probe");
    QTest::addColumn<QString>("expected");
    // Takes the object by value and adds the type, so act("click", {{"x", 100}, {"y", 30}})
    // becomes an object with type, x and y.
    const auto act = [](const char *type, QJsonObject more = {}) {
        more.insert(QStringLiteral("type"), QLatin1String(type));
        return more;
    };
    // The click puts the focus in the field first. With Shift held, a gives "A" and 1 gives "!";
    // after key_up the last a is small again, which shows that the key was really released.
    QTest::newRow("keys typed with Shift held down")
        << QJsonArray{act("click", {{"x", 100}, {"y", 30}}), act("key_down", {{"key", "shift"}}), act("key", {{"key", "a"}}),
                      act("key", {{"key", "1"}}), act("key_up", {{"key", "shift"}}), act("key", {{"key", "a"}})}
        << "document.getElementById('field').value" << "A!a";
    // A drag with a single point starts where the pointer is, so the move has to come first. The
    // slider ends at x = 10 + 360 = 370; letting go at 380 is past it and gives the maximum.
    QTest::newRow("a drag along a range slider")
        << QJsonArray{act("move", {{"x", 22}, {"y", 100}}), act("drag", {{"x", 380}, {"y", 100}})}
        << "document.getElementById('range').value" << "100";
    // x = 200 lies (200 - 10) / 360, about 53 percent, along the slider. The range of 30 to 70
    // leaves room for the width of the thumb.
    QTest::newRow("a drag given both ends")
        << QJsonArray{act("drag", {{"x", 22}, {"y", 100}, {"x2", 200}, {"y2", 100}})}
        << "String(document.getElementById('range').value > 30 && document.getElementById('range').value < 70)" << "true";
    // The point is inside the box, which spans 150 to 350 down the page. The page is 3000 pixels
    // high and could scroll as well, so "true 0" says that the box moved and the page did not.
    QTest::newRow("a scroll over an inner box")
        << QJsonArray{act("scroll", {{"x", 100}, {"y", 250}, {"dy", 200}})}
        << "(document.getElementById('box').scrollTop > 0) + ' ' + scrollY" << "true 0";
}

// Screen actions in the locked tab do what they say: held keys are held,
// a drag presses, moves and lets go, a scroll scrolls what is under it.
void TestBrowserPages::screenActionsInTheLockedTabDoWhatTheySay()
{
    QFETCH(QJsonArray, actions);
    QFETCH(QString, probe);
    QFETCH(QString, expected);
    // All elements sit at fixed places with no body margin, because the rows aim at them by
    // coordinates. Moving or resizing one means working out the rows again.
    m_pages->page(QStringLiteral("/screen.html"),
                  "<html><body style='margin:0;height:3000px'>"
                  "<input id='field' style='position:absolute;left:10px;top:10px;width:300px;height:40px'>"
                  "<input id='range' type='range' min='0' max='100' value='0' style='position:absolute;left:10px;"
                  "top:90px;width:360px;height:20px;margin:0'>"
                  "<div id='box' style='position:absolute;left:10px;top:150px;width:300px;height:200px;overflow:auto'>"
                  "<div style='height:2000px;background:linear-gradient(#fff,#000)'></div></div></body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/screen.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    const QString view = r.data.value("viewId").toString();
    // The lock is taken as "c1", and the screen actions below run under the same conversation id,
    // which ties them to this tab.
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", view}}).ok);
    ToolExecutionContext inConversation;
    inConversation.conversationId = QStringLiteral("c1");
    r = BrowserAutomation::instance()->computerUse(actions, 1280, 800, inConversation);
    QVERIFY2(r.ok, qPrintable(dump(r)));
    // The answer as a whole can be ok while a single action failed, so each entry is checked by
    // itself.
    for (const QJsonValue &entry : r.data.value("actions_results").toArray())
        QVERIFY2(entry.toObject().value("ok").toBool(), qPrintable(dump(r)));
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(view, probe).toString(), expected, 10000);
    (void)call(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", view}});
    (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}});
}

void TestBrowserPages::screenActionThatDoesNothingSaysSo_data()
{
    QTest::addColumn<QJsonObject>("action");
    QTest::addColumn<QString>("words");
    // The content is 100 pixels high and the body hides overflow, so a scroll of 300 has nowhere
    // to go.
    QTest::newRow("a scroll where nothing can scroll")
        << QJsonObject{{"type", "scroll"}, {"x", 50}, {"y", 50}, {"dy", 300}} << "scroll no further";
    // Without x2 and y2 the point given is the end of the drag. No move came before it in this new
    // tab, so there is no place to start from.
    QTest::newRow("a drag from nowhere") << QJsonObject{{"type", "drag"}, {"x", 200}, {"y", 50}} << "move there first";
    QTest::newRow("a key that cannot be held") << QJsonObject{{"type", "key_down"}, {"key", "a"}} << "can be held down";
}

// An action that did not happen is an entry that says so, never an ok.
void TestBrowserPages::screenActionThatDoesNothingSaysSo()
{
    QFETCH(QJsonObject, action);
    QFETCH(QString, words);
    m_pages->page(QStringLiteral("/flat.html"),
                  "<html><body style='margin:0;overflow:hidden'><div style='height:100px'>flat</div></body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/flat.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    const QString view = r.data.value("viewId").toString();
    QVERIFY(call(QStringLiteral("browser_lock"), {{"action", "lock"}, {"viewId", view}}).ok);
    ToolExecutionContext inConversation;
    inConversation.conversationId = QStringLiteral("c1");
    r = BrowserAutomation::instance()->computerUse(QJsonArray{action}, 1280, 800,
                                                  inConversation);
    // The call itself succeeds; only the entry of the action reports the failure.
    QVERIFY2(r.ok, qPrintable(dump(r)));
    // One action was sent, so the first entry is its own. Were the list empty, the entry would be
    // an empty object and pass the ok check; the search for the words below is what fails then.
    const QJsonObject entry = r.data.value("actions_results").toArray().first().toObject();
    QVERIFY2(!entry.value("ok").toBool(), qPrintable(dump(r)));
    QVERIFY2(entry.value("error").toString().contains(words), qPrintable(dump(r)));
    (void)call(QStringLiteral("browser_lock"), {{"action", "unlock"}, {"viewId", view}});
    (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}});
}

void TestBrowserPages::downloadOfAClickIsInItsOwnAnswer_data()
{
    QTest::addColumn<QString>("link");
    // The two rows reach a download by different ways: here the link's download attribute asks for
    // it, in the next row only the Content-Disposition header of the response does. The links are
    // 200 pixels high so that the click at 20, 20 hits them.
    QTest::newRow("a link that saves") << "<a href='/file.bin' download='file.bin' style='display:block;height:200px'>get</a>";
    QTest::newRow("a link to an attachment") << "<a href='/file.bin' style='display:block;height:200px'>get</a>";
}

void TestBrowserPages::downloadOfAClickIsInItsOwnAnswer()
{
    QFETCH(QString, link);
    StubHttpResponse file;
    file.body = "the download\n";
    file.contentType = "application/octet-stream";
    file.headers.append(qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"file.bin\"")));
    m_pages->respond(QStringLiteral("/file.bin"), file);
    m_pages->page(QStringLiteral("/links.html"), "<html><body style='margin:0'>" + link.toUtf8() + "</body></html>");
    ToolResult r = call(QStringLiteral("browser_navigate"), {{"url", m_pages->url("/links.html")}, {"newTab", true}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    const QString view = r.data.value("viewId").toString();
    r = call(QStringLiteral("browser_mouse_click_xy"), {{"viewId", view}, {"x", 20}, {"y", 20}});
    QVERIFY2(r.ok, qPrintable(dump(r)));
    QVERIFY2(r.data.contains("downloads_denied"), qPrintable(dump(r)));
    // The refused download is reported once, with the click that caused it; the next call on the
    // same tab must not repeat it.
    QVERIFY(!call(QStringLiteral("browser_snapshot"), {{"viewId", view}}).data.contains("downloads_denied"));
    (void)call(QStringLiteral("browser_tabs"), {{"action", "close"}});
}

VORLEX_TEST_MAIN(TestBrowserPages)
#include "tst_browserpages.moc"
