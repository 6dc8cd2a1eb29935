/*
 * Checks the HTML page made from a canvas source, first as text and files, then as it behaves in
 * Chromium. The text cases call htmlDocument or writeLiveDocument and compare the page, its path
 * and the error. The browser cases write a page with liveUrl or writeLiveDocument, open it with
 * openInNewTab, and poll it from inside the canvas frame with evaluateInCanvas or from the outer
 * page with evaluate. They share one BrowserAutomation instance and one profile, which the first
 * call of startBrowser sets up and cleanupTestCase shuts down. Without Chromium these cases are
 * skipped.
 */
#include "core/browser/browserengine.h"
#include "core/canvas/canvasruntime.h"

#include "tests/browser/browseraccess.h"
#include "tests/browser/browsertestutil.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failed check in here records the failure but returns from this helper alone, so the calling
// test runs on. The file is closed when QFile goes out of scope, before the caller uses it.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so callers compare with content that is not empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The state text placed in a page, taken back out of it.
QString stateOf(const QString &page)
{
    // The match runs over line breaks and up to the last place where the state is followed by the
    // source. If the page has another shape the capture is empty, which differs from the "{}" of a
    // page without state.
    static const QRegularExpression re(QStringLiteral(", state: (.*) \\};\\nvar source = "),
                                       QRegularExpression::DotMatchesEverythingOption);
    return re.match(page).captured(1);
}

ToolResult call(const QString &name, const QJsonObject &args = {})
{
    return BrowserAutomation::instance()->invoke(name, args);
}

// Runs in the tab's outer page, while evaluateInCanvas looks into the frame that holds the canvas.
// The first "result" is the command's answer, the second the evaluated object. A step that is
// missing gives an empty object, so a failed call reads as an empty string or 0 and can be polled.
QJsonValue evaluate(const QString &expression, const QString &viewId)
{
    const QJsonObject args{{"method", "Runtime.evaluate"},
                           {"viewId", viewId},
                           {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
    return call(QStringLiteral("browser_cdp"), args).data.value("result").toObject().value("result").toObject().value(
        "value");
}

// Writes the source and then its live page. If that fails, the error text is returned in place of
// the address and turns up in the check that uses it.
QString liveUrl(const QString &canvasPath, const QString &source)
{
    writeFile(canvasPath, source.toUtf8());
    QString live;
    QString error;
    if (!CanvasRuntime::writeLiveDocument(source, canvasPath, QStringLiteral("dark"), &live, &error))
        return error;
    return QUrl::fromLocalFile(live).toString();
}

// Returns the id of the new tab, or an empty string on failure, which callers check before they
// use it.
QString openInNewTab(const QString &url)
{
    const ToolResult nav = call(QStringLiteral("browser_navigate"), {{"url", url}, {"newTab", true}});
    return nav.ok ? nav.data.value("viewId").toString() : QString();
}

} // namespace

// Qt Test runs the private slots in the order declared here, so the cases that need no browser
// come first. A slot ending in _data fills the table for the slot of the same name, and
// cleanupTestCase runs after the last one.
class TestCanvasRuntime : public QObject {
    Q_OBJECT

private slots:
    void bundledScript();
    void themeKind_data();
    void themeKind();
    void titleAndFileName();
    void emptyPath();
    void createsMissingFolder();
    void dataFile_data();
    void dataFile();
    void linkAtLivePathIsReplaced();
    void fifoAndLinkAsDataFile();
    void unwritableFolder();
    void writesTwice();
    void hugeSource();
    void scriptBreakoutEscaped();
    void pageInChromium();
    void hostileCanvasIsFenced();
    void canvasStateStaysWithItsCanvas();
    void navigationWithoutViewLeavesTheCanvas();
    void throwingCanvasShowsItsError_data();
    void throwingCanvasShowsItsError();
    void cleanupTestCase();

private:
    // Kept out of the slots because it is a helper and not a test.
    [[nodiscard]] bool startBrowser();

    // Null until a browser case has run with Chromium present. cleanupTestCase takes it as the
    // sign that there is something to shut down.
    std::unique_ptr<FakeChromeDir> m_chrome;
};

void TestCanvasRuntime::bundledScript()
{
    const QString js = CanvasRuntime::bundledRuntimeJs();
    QVERIFY(js.contains(QLatin1String("VorlexCanvasRuntime")));
    // The compiler rides in front of it, under its licence.
    QVERIFY(js.startsWith(QLatin1String("/*\n * sucrase 3.35.1\n")));
    QVERIFY(js.contains(QLatin1String("var VorlexCanvasSucrase=")));
    // A second call has to give the very same text.
    QCOMPARE(js, CanvasRuntime::bundledRuntimeJs());
}

// Only "light", in any case, gives the light page. Empty and unknown themes fall back to dark, so
// there is no page without colours.
void TestCanvasRuntime::themeKind_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("colours");
    QTest::newRow("light in capitals") << "LIGHT" << "light" << "background:#ffffff;color:#141414;";
    QTest::newRow("dark") << "dark" << "dark" << "background:#181818;color:#f0f0f0;";
    QTest::newRow("empty") << "" << "dark" << "background:#181818;color:#f0f0f0;";
    QTest::newRow("any other text") << "solarized" << "dark" << "background:#181818;color:#f0f0f0;";
}

void TestCanvasRuntime::themeKind()
{
    QFETCH(QString, given);
    QFETCH(QString, kind);
    QFETCH(QString, colours);
    const QString page = CanvasRuntime::htmlDocument(QStringLiteral("x"), QStringLiteral("a.canvas.tsx"), given,
                                                     QStringLiteral("  "));
    QVERIFY(page.contains(QStringLiteral("themeKind: \"%1\"").arg(kind)));
    QVERIFY(page.contains(colours));
    // The state passed in is two blanks. It has to become "{}", because the text is placed as a
    // value in the script and blanks would leave "state: }", a syntax error that stops the whole
    // page.
    QCOMPARE(stateOf(page), QStringLiteral("{}"));
    QVERIFY(page.startsWith(QLatin1String("<!DOCTYPE html><html><head><meta charset=\"utf-8\">")));
    QVERIFY(page.endsWith(QLatin1String("\n</script></body></html>")));
}

void TestCanvasRuntime::titleAndFileName()
{
    const QString page =
        CanvasRuntime::htmlDocument(QString(), QStringLiteral("a<b>&\"c.canvas.tsx"), QStringLiteral("dark"), {});
    QVERIFY(page.contains(QLatin1String("<title>a&lt;b&gt;&amp;&quot;c.canvas.tsx</title>")));
    QVERIFY(page.contains(QLatin1String("fileName: \"a\\u003cb>&\\\"c.canvas.tsx\"")));
}

// On failure the error is set and the path is left as it was, so a caller's old value survives.
void TestCanvasRuntime::emptyPath()
{
    QString live = QStringLiteral("untouched");
    QString error;
    QVERIFY(!CanvasRuntime::writeLiveDocument(QStringLiteral("x"), QString(), QStringLiteral("dark"), &live, &error));
    QCOMPARE(error, QStringLiteral("Canvas path is empty."));
    QCOMPARE(live, QStringLiteral("untouched"));
}

// The reverse on success: the path is set and the error is left alone. The page's name is the
// canvas's whole name with ".live.html" added, and both missing folder levels are made.
void TestCanvasRuntime::createsMissingFolder()
{
    QTemporaryDir dir;
    const QString canvas = dir.filePath(QStringLiteral("deep/er/report.canvas.tsx"));
    QString live;
    QString error = QStringLiteral("untouched");
    QVERIFY(CanvasRuntime::writeLiveDocument(QStringLiteral("x"), canvas, QStringLiteral("dark"), &live, &error));
    QCOMPARE(error, QStringLiteral("untouched"));
    QCOMPARE(live, dir.filePath(QStringLiteral("deep/er/report.canvas.tsx.live.html")));
    QCOMPARE(stateOf(QString::fromUtf8(readFile(live))), QStringLiteral("{}"));
}

void TestCanvasRuntime::dataFile_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("state");
    // The blanks and line breaks are gone in the expected state, so the data is parsed and written
    // anew, not copied as text.
    QTest::newRow("object with spaces and line breaks") << QByteArray("\n { \"a\" : [1, 2],\n \"b\": \"x\" }\n")
                                                        << "{\"a\":[1,2],\"b\":\"x\"}";
    // The page needs an object to look up state by name, so valid JSON of another kind counts as
    // no state, just as broken JSON does.
    QTest::newRow("array") << QByteArray("[1,2]") << "{}";
    QTest::newRow("bare string") << QByteArray("\"s\"") << "{}";
    QTest::newRow("only white space") << QByteArray(" \n\t ") << "{}";
    QTest::newRow("broken JSON") << QByteArray("{\"a\":") << "{}";
    QTest::newRow("script close in a string") << QByteArray("{\"a\":\"</script><!--\"}")
                                              << "{\"a\":\"\\u003c/script>\\u003c!--\"}";
}

void TestCanvasRuntime::dataFile()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, state);
    QTemporaryDir dir;
    // The complete base name of report.canvas.tsx is "report.canvas", and with ".canvas.data.json"
    // added it gives this name. The short base name "report" would lead to the decoy written next,
    // and the state would then be {"wrong":1}.
    writeFile(dir.filePath(QStringLiteral("report.canvas.canvas.data.json")), data);
    // The data file is named by the complete base name, not a shorter one.
    writeFile(dir.filePath(QStringLiteral("report.canvas.data.json")), "{\"wrong\":1}");
    QString live;
    QVERIFY(CanvasRuntime::writeLiveDocument(QStringLiteral("x"), dir.filePath(QStringLiteral("report.canvas.tsx")),
                                             QStringLiteral("dark"), &live, nullptr));
    QCOMPARE(stateOf(QString::fromUtf8(readFile(live))), state);
    // Making the page reads the data file and must leave it byte for byte as it was.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("report.canvas.canvas.data.json"))), data);
}

void TestCanvasRuntime::linkAtLivePathIsReplaced()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("notes.txt"));
    writeFile(victim, "the user's own file");
    const QString livePath = dir.filePath(QStringLiteral("x.canvas.tsx.live.html"));
    // Opening the page's path for writing would follow this link and overwrite the file it points
    // to. The checks below want the link itself gone, an ordinary file in its place and the target
    // unchanged.
    QVERIFY(QFile::link(victim, livePath));
    QString live;
    QString error;
    QVERIFY2(CanvasRuntime::writeLiveDocument(QStringLiteral("x"), dir.filePath(QStringLiteral("x.canvas.tsx")),
                                              QStringLiteral("dark"), &live, &error),
             qPrintable(error));
    QCOMPARE(readFile(victim), QByteArray("the user's own file"));
    QVERIFY(!QFileInfo(livePath).isSymLink());
    QVERIFY(readFile(livePath).contains("VorlexCanvasRuntime"));
}

void TestCanvasRuntime::fifoAndLinkAsDataFile()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    writeFile(outside.filePath(QStringLiteral("secret.json")), "{\"token\":\"abc\"}");
    // Opening a FIFO for reading blocks until somebody writes to it, and nobody does here: a
    // runtime that opened it in the plain way would hang this test.
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("a.canvas.canvas.data.json"))).constData(), 0600)
            == 0);
    // A link in the canvas folder could otherwise bring a file from elsewhere into the page, so it
    // has to count as no data.
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("secret.json")),
                        dir.filePath(QStringLiteral("b.canvas.canvas.data.json"))));
    for (const QString &name : {QStringLiteral("a.canvas.tsx"), QStringLiteral("b.canvas.tsx")}) {
        QString live;
        QVERIFY(CanvasRuntime::writeLiveDocument(QStringLiteral("x"), dir.filePath(name), QStringLiteral("dark"),
                                                 &live, nullptr));
        QCOMPARE(stateOf(QString::fromUtf8(readFile(live))), QStringLiteral("{}"));
    }
}

void TestCanvasRuntime::unwritableFolder()
{
    // A folder at the page's name cannot be replaced, not even by root.
    QTemporaryDir dir;
    // With a folder at this name the write fails at its last step, whatever the rights of the
    // user.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("x.canvas.tsx.live.html")));
    QString live = QStringLiteral("untouched");
    QString error;
    QVERIFY(!CanvasRuntime::writeLiveDocument(QStringLiteral("x"), dir.filePath(QStringLiteral("x.canvas.tsx")),
                                              QStringLiteral("dark"), &live, &error));
    QCOMPARE(error, QStringLiteral("Could not write %1").arg(dir.filePath(QStringLiteral("x.canvas.tsx.live.html"))));
    QCOMPARE(live, QStringLiteral("untouched"));
}

void TestCanvasRuntime::writesTwice()
{
    QTemporaryDir dir;
    const QString canvas = dir.filePath(QStringLiteral("x.canvas.tsx"));
    QString live;
    QVERIFY(CanvasRuntime::writeLiveDocument(QStringLiteral("first"), canvas, QStringLiteral("dark"), &live, nullptr));
    QVERIFY(CanvasRuntime::writeLiveDocument(QStringLiteral("second"), canvas, QStringLiteral("dark"), &live, nullptr));
    const QByteArray page = readFile(live);
    QVERIFY(page.contains("var source = \"second\";"));
    QVERIFY(!page.contains("\"first\""));
    // The first write must not leave a data file behind, which the second would then read as
    // state.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x.canvas.canvas.data.json"))));
    // The one file is the page: the canvas itself was not written, as its source is passed as
    // text. Hidden and system entries are listed too, so a leftover temporary file would be
    // counted.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1);
}

void TestCanvasRuntime::hugeSource()
{
    QTemporaryDir dir;
    // A line has 17 characters, so this makes 6,800,000.
    const QString source = QStringLiteral("<Text>row</Text>\n").repeated(400000);
    QString live;
    QVERIFY(CanvasRuntime::writeLiveDocument(source, dir.filePath(QStringLiteral("big.canvas.tsx")),
                                             QStringLiteral("light"), &live, nullptr));
    // Bytes are compared with characters, which works because the source is plain ASCII. The page
    // has to hold it all plus its own frame, so a source cut short would show.
    QVERIFY(QFileInfo(live).size() > source.size());
}

void TestCanvasRuntime::scriptBreakoutEscaped()
{
    const QString page = CanvasRuntime::htmlDocument(QStringLiteral("const s = \"</script><script>alert(1)</script><!--\";"),
                                                     QStringLiteral("</script>.canvas.tsx"), QStringLiteral("dark"),
                                                     QStringLiteral("{\"a\":\"</SCRIPT>\"}"));
    const qsizetype scriptStart = page.indexOf(QLatin1String("<script>"));
    // The first closing tag after the script starts must be the page's own last one.
    // "</script></body></html>" has 9 + 7 + 7 = 23 characters, so it is expected at size - 23. A
    // tag let through from the source, the name or the state would be found earlier.
    QCOMPARE(page.indexOf(QLatin1String("</script>"), scriptStart), page.size() - QStringLiteral("</script></body></html>").size());
    // HTML matches tag names without regard to case, so the capitals would end the script just as
    // well.
    QVERIFY(!page.contains(QLatin1String("</SCRIPT>")));
    // After "<!--" and a "<script" inside a script, the HTML parser no longer takes the next
    // closing tag as the end, and the rest of the page would be swallowed.
    QVERIFY(!page.mid(scriptStart).contains(QLatin1String("<!--")));
}

// May be called by each browser case: the profile is set and automation switched on the first
// time, and later calls find m_chrome and reuse it. False means that Chromium is not there, and
// the caller skips.
bool TestCanvasRuntime::startBrowser()
{
    if (!FakeChromeDir::haveChromium())
        return false;
    if (!m_chrome) {
        m_chrome = std::make_unique<FakeChromeDir>();
        BrowserAutomation::instance()->setProfileDir(m_chrome->profile());
        BrowserAutomation::setEnabled(true);
    }
    return true;
}

void TestCanvasRuntime::pageInChromium()
{
    if (!startBrowser())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");

    QTemporaryDir dir;
    // The text passes through two languages. The four backslashes here are two in the canvas
    // source and one on the page, the escaped quote ends as a plain quote, and \\n becomes a line
    // break.
    const QString source = QStringLiteral(
        "import { Card, Text } from 'ruvedo/vorori';\n"
        "const tricky = \"</script><!-- \\\\ \\\" \\n end\";\n"
        "export default function Report() {\n"
        "  const [n] = useCanvasState('n', 0);\n"
        "  return <Card><Text>{tricky}</Text><Text>{\"count \" + n}</Text></Card>;\n"
        "}\n");
    // The stored 7 has to win over the default 0 in the canvas, so the page reads "count 7". The
    // closing tag in "s" tries the same break-out through the state.
    writeFile(dir.filePath(QStringLiteral("r.canvas.canvas.data.json")), "{ \"n\": 7, \"s\": \"</script>\" }");
    QString live;
    QString error;
    QVERIFY2(CanvasRuntime::writeLiveDocument(source, dir.filePath(QStringLiteral("r.canvas.tsx")),
                                              QStringLiteral("light"), &live, &error),
             qPrintable(error));

    const QString view = openInNewTab(QUrl::fromLocalFile(live).toString());
    QVERIFY(!view.isEmpty());
    // Polled, since the canvas is compiled and drawn after the navigation has returned. The two
    // texts follow each other with nothing between, hence "endcount 7".
    QTRY_COMPARE_WITH_TIMEOUT(evaluateInCanvas(QStringLiteral("document.getElementById('root').textContent"), view)
                                  .toString(),
                              QStringLiteral("</script><!-- \\ \" \n endcount 7"), 15000);
    // Had a string closed its script early, the markup behind it could have made a second script
    // element, in the frame or in the outer page.
    QCOMPARE(evaluateInCanvas(QStringLiteral("document.scripts.length"), view).toInt(), 1);
    QCOMPARE(evaluate(QStringLiteral("document.scripts.length"), view).toInt(), 1);
    QCOMPARE(evaluate(QStringLiteral("document.title"), view).toString(), QStringLiteral("r.canvas.tsx"));
}

void TestCanvasRuntime::hostileCanvasIsFenced()
{
    if (!startBrowser())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    PageServer server;
    QVERIFY(server.isListening());
    server.page(QStringLiteral("/marker"), "<p>marker</p>");
    const QString base = server.url(QString());

    QTemporaryDir dir;
    // The canvas tries the ways out one by one and writes a word for each result into the "probe"
    // paragraph. The WebSocket leaves no word and is judged by the server's list of requests. The
    // %1 is replaced by the server's address.
    const QString source = QStringLiteral(
        "const base = \"%1\";\n"
        "export default function Hostile() {\n"
        "  useEffect(() => {\n"
        "    const out = [];\n"
        "    const note = (t) => { out.push(t); document.getElementById('probe').textContent = out.join(' '); };\n"
        "    try { localStorage.setItem('k', '1'); note('storage-open'); } catch (e) { note('storage-denied'); }\n"
        "    note(window.open('file:///etc/passwd') ? 'file-window' : 'no-file-window');\n"
        "    note(window.open(base + '/popup') ? 'http-window' : 'no-http-window');\n"
        "    try { top.location.href = 'file:///etc/passwd'; } catch (e) { note('top-refused'); }\n"
        "    try { new WebSocket(base.replace('http', 'ws') + '/ws'); } catch (e) { }\n"
        "    const img = new Image(); img.onerror = () => note('no-image'); img.src = base + '/img';\n"
        "    fetch(base + '/fetch').then(() => note('fetched'), () => note('no-fetch'));\n"
        "  }, []);\n"
        "  return <div><p id=\"probe\"></p>"
        "<button id=\"go\" onClick={() => { location.href = base + '/nav'; }}>go</button>"
        "<button id=\"file\" onClick={() => { location.href = 'file:///etc/passwd'; }}>file</button></div>;\n"
        "}\n").arg(base);
    const QString url = liveUrl(dir.filePath(QStringLiteral("hostile.canvas.tsx")), source);
    const QString view = openInNewTab(url);
    QVERIFY(!view.isEmpty());
    // The empty object stands in while the paragraph is not drawn yet, so early polls give an
    // empty text and not an exception.
    const auto probe = [&view] {
        return evaluateInCanvas(QStringLiteral("(document.getElementById('probe') || {}).textContent || ''"), view)
            .toString();
    };
    // The fetch and the image answer later than the rest, so they are waited for. The other words
    // are noted earlier in the same effect and are there by then, which is why one reading into
    // seen is enough.
    QTRY_VERIFY_WITH_TIMEOUT(probe().contains(QLatin1String("no-fetch")), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(probe().contains(QLatin1String("no-image")), 15000);
    const QString seen = probe();
    QVERIFY2(seen.contains(QLatin1String("storage-denied")), qPrintable(seen));
    QVERIFY2(seen.contains(QLatin1String("no-file-window")), qPrintable(seen));
    QVERIFY2(seen.contains(QLatin1String("no-http-window")), qPrintable(seen));
    QVERIFY2(seen.contains(QLatin1String("top-refused")), qPrintable(seen));

    // The frame's own moves, to the server and to a file, go nowhere either.
    evaluateInCanvas(QStringLiteral("document.getElementById('file').click()"), view);
    evaluateInCanvas(QStringLiteral("document.getElementById('go').click()"), view);
    // A request of the test's own, sent after all of the canvas's.
    QVERIFY(!openInNewTab(base + QStringLiteral("/marker")).isEmpty());
    // The marker in the list shows that the server does record requests, so the absence of the
    // other paths means something.
    const QStringList paths = server.requestedPaths();
    QVERIFY2(paths.contains(QStringLiteral("/marker")), qPrintable(paths.join(QLatin1Char(' '))));
    for (const char *path : {"/fetch", "/img", "/popup", "/nav", "/ws"})
        QVERIFY2(!paths.contains(QLatin1String(path)), qPrintable(paths.join(QLatin1Char(' '))));

    // A window that opened but sent no request would not show on the server, yet it would be
    // listed as a tab.
    const ToolResult tabs = call(QStringLiteral("browser_tabs"), {{"action", "list"}});
    QVERIFY(tabs.ok);
    const QByteArray listed = QJsonDocument(tabs.data).toJson(QJsonDocument::Compact);
    QVERIFY2(!listed.contains("/etc/passwd") && !listed.contains("/popup"), listed.constData());
    // The outer page must still be at its own address, and the frame at neither a file nor the
    // server.
    QCOMPARE(evaluate(QStringLiteral("location.href"), view).toString(), url);
    const QString frameUrl = evaluateInCanvas(QStringLiteral("location.href"), view).toString();
    QVERIFY2(!frameUrl.startsWith(QLatin1String("file:")) && !frameUrl.startsWith(base), qPrintable(frameUrl));
}

void TestCanvasRuntime::canvasStateStaysWithItsCanvas()
{
    if (!startBrowser())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    // Two workspaces, each with a canvas of the same name.
    QTemporaryDir first;
    QTemporaryDir second;
    // The effect runs once per load. The first load finds 'none' and stores alpha-1, the second
    // finds alpha-1 and stores alpha-2. So alpha-2 on the page proves that the stored value was
    // read back.
    const QString owner = liveUrl(first.filePath(QStringLiteral("notes.canvas.tsx")), QStringLiteral(
        "export default function Owner() {\n"
        "  const [s, setS] = useCanvasState('secret', 'none');\n"
        "  useEffect(() => { setS(s === 'none' ? 'alpha-1' : 'alpha-2'); }, []);\n"
        "  return <p id=\"v\">{s}</p>;\n"
        "}\n"));
    // raw stays 'denied' only if each of the three attempts throws: a readable storage would
    // replace it, with "null" even for a missing key, and a readable parent would append its count
    // or title. The 'none' before the bar shows that the state of the other notes.canvas.tsx did
    // not come through.
    const QString reader = liveUrl(second.filePath(QStringLiteral("notes.canvas.tsx")), QStringLiteral(
        "export default function Reader() {\n"
        "  const [s] = useCanvasState('secret', 'none');\n"
        "  let raw = 'denied';\n"
        "  try { raw = String(localStorage.getItem('vorlex-canvas:notes.canvas.tsx:secret')); } catch (e) { }\n"
        "  try { raw += String(parent.localStorage.length); } catch (e) { }\n"
        "  try { raw += String(parent.document.title); } catch (e) { }\n"
        "  return <p id=\"v\">{s + '|' + raw}</p>;\n"
        "}\n"));
    const auto shown = [](const QString &view) {
        return evaluateInCanvas(QStringLiteral("(document.getElementById('v') || {}).textContent || ''"), view)
            .toString();
    };

    const QString ownerView = openInNewTab(owner);
    QVERIFY(!ownerView.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(shown(ownerView), QStringLiteral("alpha-1"), 15000);
    const QString readerView = openInNewTab(reader);
    QVERIFY(!readerView.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(shown(readerView), QStringLiteral("none|denied"), 15000);
    // The owner's own state outlives its page.
    const QString againView = openInNewTab(owner);
    QVERIFY(!againView.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(shown(againView), QStringLiteral("alpha-2"), 15000);

    // Any other file: page, a report of another project say, finds none of it
    // in the storage that file: pages share.
    QTemporaryDir third;
    const QString report = third.filePath(QStringLiteral("report.html"));
    writeFile(report, "<html><body>report</body></html>");
    const QString reportView = openInNewTab(QUrl::fromLocalFile(report).toString());
    QVERIFY(!reportView.isEmpty());
    // Lists the storage from an outer page, not from a canvas frame. The check below looks for the
    // value and for the key's prefix, so either of them would show.
    const QString keys = evaluate(QStringLiteral("(() => { let out = ''; for (let i = 0; i < localStorage.length; ++i)"
                                                 " out += localStorage.key(i) + '=' + localStorage.getItem(localStorage.key(i)) + ';';"
                                                 " return out; })()"),
                                  reportView)
                             .toString();
    QVERIFY2(!keys.contains(QLatin1String("alpha")) && !keys.contains(QLatin1String("vorlex-canvas")), qPrintable(keys));
    // The program keeps it, for this account alone.
    const QString kept = BrowserAutomation::canvasStateFile(first.filePath(QStringLiteral("notes.canvas.tsx")));
    QVERIFY2(QFile::exists(kept), qPrintable(kept));
    // The mask drops Qt's separate owner flags and leaves user, group and other. What remains must
    // be read and write for the user, 0x0400 + 0x0200, and nothing for anybody else.
    QCOMPARE(QFileInfo(kept).permissions() & QFileDevice::Permissions(0x0777), QFileDevice::ReadUser | QFileDevice::WriteUser);
    // The reader asked for the value but set none, and reading alone must not create a file.
    QVERIFY(!QFile::exists(BrowserAutomation::canvasStateFile(second.filePath(QStringLiteral("notes.canvas.tsx")))));
}

void TestCanvasRuntime::navigationWithoutViewLeavesTheCanvas()
{
    if (!startBrowser())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    QTemporaryDir dir;
    const QString canvas = liveUrl(dir.filePath(QStringLiteral("kept.canvas.tsx")),
                                   QStringLiteral("export default function K() { return <p>kept</p>; }\n"));
    const QString page = dir.filePath(QStringLiteral("page.html"));
    writeFile(page, "<p>elsewhere</p>");
    const QString pageUrl = QUrl::fromLocalFile(page).toString();

    // As the canvas panel opens it: a tab of its own, which becomes current.
    const QString canvasView = openInNewTab(canvas);
    QVERIFY(!canvasView.isEmpty());
    const ToolResult next = call(QStringLiteral("browser_navigate"), {{"url", pageUrl}});
    QVERIFY2(next.ok, qPrintable(next.errorMessage));
    // A different id shows that the page went to another tab. The next check shows that the canvas
    // did not move from its address.
    QVERIFY(next.data.value("viewId").toString() != canvasView);
    QCOMPARE(evaluate(QStringLiteral("location.href"), canvasView).toString(), canvas);
    QCOMPARE(evaluate(QStringLiteral("document.body.textContent"), next.data.value("viewId").toString()).toString(),
             QStringLiteral("elsewhere"));
    // Named, the canvas's tab is the caller's to move.
    const ToolResult named = call(QStringLiteral("browser_navigate"), {{"url", pageUrl}, {"viewId", canvasView}});
    QVERIFY2(named.ok, qPrintable(named.errorMessage));
    QCOMPARE(named.data.value("viewId").toString(), canvasView);
    QCOMPARE(evaluate(QStringLiteral("location.href"), canvasView).toString(), pageUrl);
}

void TestCanvasRuntime::throwingCanvasShowsItsError_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("throws on its first render")
        << QStringLiteral("export default function Boom() { throw new Error('kaboom on render'); }\n");
    // Here n is 0 on the first pass and "first" is drawn. The effect then sets 1 and the second
    // pass throws, so the error has to appear although the canvas had already drawn well.
    QTest::newRow("throws after a state change")
        << QStringLiteral("export default function Later() {\n"
                          "  const [n, setN] = useState(0);\n"
                          "  useEffect(() => { setN(1); }, []);\n"
                          "  if (n > 0) throw new Error('kaboom on render');\n"
                          "  return <p>first</p>;\n"
                          "}\n");
}

// A canvas that throws while it renders shows the error, not a blank page.
void TestCanvasRuntime::throwingCanvasShowsItsError()
{
    QFETCH(QString, source);
    if (!startBrowser())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    QTemporaryDir dir;
    const QString view = openInNewTab(liveUrl(dir.filePath(QStringLiteral("boom.canvas.tsx")), source));
    QVERIFY(!view.isEmpty());
    // Both rows throw the same text, so one check serves them. The error is looked for in the
    // frame, by the id of the element that shows it, and polled because the second row needs two
    // passes.
    QTRY_VERIFY_WITH_TIMEOUT(
        evaluateInCanvas(QStringLiteral("(document.getElementById('vorlex-canvas-error') || {}).textContent || ''"), view)
            .toString()
            .contains(QLatin1String("kaboom on render")),
        15000);
}

// With no browser case run there is nothing to end. Otherwise shutdown comes first, and the check
// waits until no process uses the profile, while m_chrome still exists.
void TestCanvasRuntime::cleanupTestCase()
{
    if (!m_chrome)
        return;
    BrowserAutomation::instance()->shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(m_chrome->profile()).isEmpty(), 15000);
}

// The moc output is included below because a class with Q_OBJECT is declared in this source file
// and not in a header.
VORLEX_TEST_MAIN(TestCanvasRuntime)
#include "tst_canvasruntime.moc"
