#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/rivode/rivodewebtools.h"
#include "core/tools/toolregistry.h"
#include "core/account/apireply.h"
#include "tests/support/processmemory.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testtls.h"
#include "tests/support/zerobomb.h"

#include <QProcess>
#include <QStandardPaths>
#include <QFile>
#include <QUrl>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <memory>
#include <optional>

#include <zlib.h>

#include <unistd.h>

namespace {

using Args = QJsonObject;

// Runs the call on a worker thread, as the agent's tool pool does, while this
// thread serves the stand-ins.
ToolResult runTool(ITool &tool, const QJsonObject &args, qint64 deadlineMs = 0,
                   CancellationTokenPtr token = std::make_shared<CancellationToken>())
{
    // deadlineMs is a point in time in milliseconds since the epoch, not a duration; callers add
    // their allowance to the current time. Zero is what a case passes when it sets no deadline.
    ToolExecutionContext ctx;
    ctx.requestId = QStringLiteral("req-1");
    ctx.cancelToken = token;
    ctx.deadlineMs = deadlineMs;
    // The tool is captured by reference and must outlive the call, which holds because this
    // function does not return before the future has finished. Arguments and context are copied
    // into the lambda.
    QFuture<ToolResult> future = QtConcurrent::run([&tool, args, ctx] { return tool.execute(args, ctx); });
    if (!QTest::qWaitFor([&future] { return future.isFinished(); }, 40000))
        qFatal("tool call did not end");
    return future.result();
}

QByteArray ddgPage(int anchors)
{
    QByteArray page = "<html><body>";
    for (int i = 1; i <= anchors; ++i)
        page += "<div><a rel=\"nofollow\" class=\"result__a\" href=\"https://example.org/" + QByteArray::number(i)
            + "?a=1&amp;b=2\">Hit <b>" + QByteArray::number(i) + "</b> &amp; more</a></div>\n";
    // An anchor whose href comes before its class is not a result.
    page += "<a href=\"https://wrong.example/\" class=\"result__a\">wrong order</a>";
    return page + "</body></html>";
}

// Also serves for answers that are not HTML pages, such as error bodies and Brave replies, where
// the case does not depend on the content type.
StubHttpResponse htmlResponse(int status, const QByteArray &body)
{
    StubHttpResponse response;
    response.status = status;
    response.body = body;
    response.contentType = "text/html; charset=utf-8";
    return response;
}

// The location goes into the header exactly as given, so a case can pass a relative path such as
// "/page" as well as a full address.
StubHttpResponse redirectTo(const QString &location)
{
    StubHttpResponse response = htmlResponse(302, "moved");
    response.headers.append({"Location", location.toUtf8()});
    return response;
}

// `text` packed as gzip (window bits 15 + 16) or zlib (15).
QByteArray packed(const QByteArray &text, int windowBits)
{
    // Value initialisation matters: zlib reads zalloc, zfree and opaque in deflateInit2, and null
    // there selects its own allocator.
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound has to come after the init, because it depends on the chosen parameters. It is
    // an upper limit, so the single deflate call below with Z_FINISH has room to complete.
    QByteArray out(int(deflateBound(&stream, uLong(text.size()))), Qt::Uninitialized);
    // zlib declares next_in without const unless told otherwise; deflate reads from it and does
    // not write, so the cast leaves `text` untouched.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    // Anything but Z_STREAM_END would mean an unfinished stream. That comes back as an empty
    // array, which fetchCompressedPages checks for before it uses the body.
    return rc == Z_STREAM_END ? out : QByteArray();
}

// Pages whose text WebFetch must give as a browser shows it.
const QList<QPair<const char *, QByteArray>> &browserPages()
{
    // The position in this list is the key that links a page to its browser text: htmlToText_data
    // stores the index, and chromiumTexts returns its strings in the same order. The names double
    // as row labels, which works because they are literals.
    static const QList<QPair<const char *, QByteArray>> pages{
        {"blocks on lines of their own", "<h1>Title</h1><p>First paragraph.</p><div>A div</div><p>Second</p>tail"},
        {"entities decoded", "<p>a &lt; b &amp;&amp; c &gt; d &quot;q&quot; &copy; &#x263A; &eacute;t&eacute;</p>"},
        {"a stray < and && in text", "<p>if (a < b && c > d) return;</p><p>x<y</p>"},
        {"a comment holding >", "<p>before<!-- a > b --> after</p><!-- <p>gone</p> -->"},
        {"preformatted text kept", "<pre>  int x;\n\tif (x)\n    y();</pre><p>after</p>"},
        {"script, style, title and noscript left out",
         "<html><head><title>T</title><style>p{color:red}</style></head><body><script>var a = \"<p>x</p>\";</script>"
         "<p>text</p><noscript>no script</noscript></body></html>"},
        {"lists", "<ul><li>one</li><li>two <b>bold</b></li></ul><ol><li>three</li></ol>after"},
        {"tables", "<table><tr><th>h1</th><th>h2</th></tr><tr><td>a</td><td> b </td></tr></table><p>x</p>"},
        {"table sections", "<table><thead><tr><td>1</td></tr></thead><tbody><tr><td>2</td><td>3</td></tr></tbody></table>"},
        {"white space collapsed across inline elements", "<p>  a   <span> b </span>  <em>c</em>\n d  </p>"},
        {"line break tags", "a<br>b<br><br>c<p>d<br></p>e"},
        {"a paragraph, then a line break tag", "<p>one</p><br>two"},
        {"hidden elements", "<p>shown</p><p hidden>hidden</p><div>end</div>"},
        {"a block inside an inline element", "<span>a<div>b</div>c</span>"},
        {"no-break spaces stay", "<p>a&nbsp;&nbsp;b&nbsp;</p>"},
        {"headings, quotes and loose text", "<h2>H</h2>text after heading<blockquote>quote</blockquote>tail"},
        {"images and inputs have no text", "<p>x<img alt=\"pic\">y<input value=\"v\">z</p>"},
        {"definition lists and sections", "<section><dl><dt>term</dt><dd>meaning</dd></dl></section><footer>f</footer>"},
        {"nested lists", "<ul><li>a<ul><li>b</li><li>c<ol><li>d</li></ol></li></ul></li><li>e</li></ul>f"},
        {"a table in a table cell", "<table><tr><td>a<table><tr><td>b</td><td>c</td></tr></table></td><td>d</td></tr></table>"},
        {"pre with a leading line break", "<pre>\nfirst\n  second\n</pre>after"},
        {"textarea, select and button", "<p>a<textarea>t x</textarea>b<select><option>o1</option><option>o2</option></select>c<button>Go now</button>d</p>"},
        {"details and summary", "<details><summary>More</summary><p>inside</p></details><details open><summary>S</summary>shown</details>"},
        {"ruby annotations", "<p><ruby>kan<rp>(</rp><rt>k</rt><rp>)</rp>ji</ruby> end</p>"},
        {"inline-block elements", "<p>a<span style=\"display:inline-block\">b</span>c</p>"},
        {"template content", "<p>a</p><template><p>t</p></template><p>b</p>"},
        {"svg text", "<p>a<svg><text>svg words</text></svg>b</p>"},
        {"right-to-left text", "<p dir=\"rtl\">\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D world</p><p>\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9</p>"},
        {"line breaks as CR LF in the source", "<p>a\r\nb</p>\r\n<pre>x\r\ny\r\n</pre>\r\nz"},
        {"entities without semicolons", "<p>&amp &lt &copy x &notit &ampz</p>"},
        {"a div inside a paragraph", "<p>a<div>b</div>c</p>d"},
        {"unclosed tags", "<p>a<b>b<i>c</b>d</i>e<p>f"},
        {"white space between blocks", "<div>  a  </div>  \n  <div> b </div>\n"},
        {"empty paragraphs", "<p></p><p>a</p><p></p><p></p><p>b</p>"},
        {"a line break at a block's end", "<div>a<br></div><div>b<br><br></div>c"},
        {"table with a caption", "<table><caption>cap</caption><tr><td>a</td></tr></table>"},
        {"headings in list items", "<ul><li><h3>t</h3>x</li></ul>"},
        {"hr between text", "a<hr>b"},
        // Past 512 levels a browser adds elements beside the deepest one.
        {"blocks nested 700 deep", QByteArray("<div>").repeated(700) + "deep" + QByteArray("</div>").repeated(700)
                                       + "<p>after"},
        {"blocks nested 700 deep, never closed", QByteArray("<div>x").repeated(700) + "<p>after"},
    };
    return pages;
}

// Headless Chromium's innerText of each page's body, all in one run: each
// page in a frame of its own, read once the frames have loaded.
std::optional<QStringList> chromiumTexts()
{
    // The result is kept for the whole run, since one browser start covers the whole table. An
    // empty optional means that no usable answer came.
    static std::optional<QStringList> texts;
    static bool asked = false;
    if (asked)
        return texts;
    // Set before the work starts, so a failed attempt is remembered too. Without it each row would
    // start the browser again and could wait up to a minute.
    asked = true;
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        return texts;
    // Static, so the page and the browser profile stay in place for the life of the process and
    // are removed at its end.
    static QTemporaryDir dir;
    QByteArray page = "<!doctype html><html><body>";
    for (const auto &[name, html] : browserPages()) {
        QByteArray attribute = html;
        // The ampersand has to go first. In the other order the "&quot;" made from a quote would
        // become "&amp;quot;" and reach the frame as text. With this order "&lt;" is written as
        // "&amp;lt;" and the attribute parser turns it back into "&lt;".
        attribute.replace("&", "&amp;").replace("\"", "&quot;");
        page += "<iframe srcdoc=\"" + attribute + "\"></iframe>";
    }
    // The window's load event fires after the frames have loaded, so the texts are complete when
    // they are read. Writing through textContent keeps markup inside the JSON from being parsed as
    // elements.
    page += "<pre id=\"out\"></pre><script>window.addEventListener('load', function () {"
            "var t = []; for (var f of document.querySelectorAll('iframe')) t.push(f.contentDocument.body.innerText);"
            "document.getElementById('out').textContent = JSON.stringify(t); });</script></body></html>";
    QFile file(dir.filePath(QStringLiteral("pages.html")));
    // A short write counts as a failure as well; half a page would give texts that belong to no
    // row.
    if (!file.open(QIODevice::WriteOnly) || file.write(page) != page.size())
        return texts;
    // Closing flushes Qt's buffer, so the browser finds the whole page on disk.
    file.close();
    QStringList args{QStringLiteral("--headless"), QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
                     QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
                     QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                     QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("profile"))};
    // Chromium refuses to start with its sandbox when run as root, as is common in containers, so
    // the switch is added in that case.
    if (::geteuid() == 0)
        args << QStringLiteral("--no-sandbox");
    args << QStringLiteral("--dump-dom") << QUrl::fromLocalFile(file.fileName()).toString();
    QProcess process;
    process.start(chromium, args);
    if (!process.waitForFinished(60000))
        return texts;
    const QByteArray dom = process.readAllStandardOutput();
    // The marker cannot be mistaken for a tested page: those sit in attributes, where their quotes
    // are written as "&quot;", and the script mentions the id in another form.
    const qsizetype from = dom.indexOf("<pre id=\"out\">");
    const qsizetype to = dom.indexOf("</pre>", from);
    if (from < 0 || to < 0)
        return texts;
    // 14 is the length of the opening tag <pre id="out">, so the slice starts at the first
    // character of the JSON and ends before the closing tag.
    QByteArray json = dom.mid(from + 14, to - from - 14);
    // This undoes the escaping of the serialised page, with the ampersand last. JSON text
    // "&amp;lt;" must become "&lt;"; replacing "&amp;" first would let the next step turn it into
    // "<".
    json.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&nbsp;", "\xC2\xA0").replace("&amp;", "&");
    const QJsonArray parsed = QJsonDocument::fromJson(json).array();
    // Text that is no JSON gives an empty array and ends here too. With a different count the
    // index would pair a page with the text of another one.
    if (parsed.size() != browserPages().size())
        return texts;
    QStringList out;
    for (const QJsonValue &text : parsed)
        out.append(text.toString());
    texts = out;
    return texts;
}

quint16 closedPort()
{
    // Port 0 asks the system for a free port. Nothing listens on it after the return, so a
    // connection is refused as long as no other process picks the same number in the meantime.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 9;
    return probe.serverPort(); // closed again when the probe goes
}

} // namespace

class TstRivodeWebTools final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void definitions();

    void htmlToText_data();
    void htmlToText();
    void htmlToTextOfHugePages_data();
    void htmlToTextOfHugePages();
    void internalAddresses_data();
    void internalAddresses();

    void fetchFailures_data();
    void fetchFailures();
    void fetchInternalHosts_data();
    void fetchInternalHosts();
    void fetchPageAndRedirect();
    void fetchOverTlsKeepsTheName_data();
    void fetchOverTlsKeepsTheName();
    void fetchBodyCap_data();
    void fetchBodyCap();
    void fetchTextAsItsTypeAndCharset_data();
    void fetchTextAsItsTypeAndCharset();
    void fetchBinaryIsRefused_data();
    void fetchBinaryIsRefused();
    void fetchShortBodyIsFlagged_data();
    void fetchShortBodyIsFlagged();
    void fetchRefusedRedirects_data();
    void fetchRefusedRedirects();
    void fetchCompressedPages_data();
    void fetchCompressedPages();
    void fetchCutGzipIsIncomplete();
    void fetchGzipBomb_data();
    void fetchGzipBomb();
    void fetchDeadlineWait();
    void fetchCancelMidWait();
    void fetchHeaderFloods_data();
    void fetchHeaderFloods();
    void fetchRefusesAnUntrustedCertificate();
    void fetchDrippingHeadEndsAtTheDeadline();
    void fetchFramesTheAnswerAsCurlDoes_data();
    void fetchFramesTheAnswerAsCurlDoes();
    void fetchRequestFormAsCurlSendsIt_data();
    void fetchRequestFormAsCurlSendsIt();
    void fetchRefusesConflictingLocations();

    void searchProviders_data();
    void searchProviders();
    void searchFailures_data();
    void searchFailures();
    void searchWaits_data();
    void searchWaits();
    void searchAnswerBounded_data();
    void searchAnswerBounded();

    void xSearchValidation_data();
    void xSearchValidation();
    void xSearchQuery();
    void xSearchFailures();

private:
    QString page(const QString &path, const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("http://%1:%2%3").arg(host).arg(m_pages.port()).arg(path);
    }
    void allowFetch(const QStringList &list)
    {
        m_settings->setPreference(QStringLiteral("fetch_domain_allowlist"), list);
    }

    QTemporaryDir m_tlsDir;
    std::unique_ptr<AppSettings> m_settings;
    StubHttpServer m_ddg;
    StubHttpServer m_brave;
    StubHttpServer m_serp;
    StubHttpServer m_pages;
};

void TstRivodeWebTools::initTestCase()
{
    QVERIFY(m_tlsDir.isValid());
    const TestTls tls = TestTls::make(m_tlsDir.path());
    QVERIFY2(tls.ok, qPrintable(tls.error));
    // The tools run inside this process, so trusting the test authority here is what lets the
    // https cases pass verification. fetchRefusesAnUntrustedCertificate creates a second authority
    // and leaves this step out.
    tls.trustInThisProcess();
    QVERIFY(m_ddg.listenTls(tls.serverConfiguration));
    QVERIFY(m_brave.listenTls(tls.serverConfiguration));
    QVERIFY(m_serp.listenTls(tls.serverConfiguration));
    QVERIFY(m_pages.listen());
    m_settings = std::make_unique<AppSettings>();
}

void TstRivodeWebTools::init()
{
    // The ports are known once the servers listen. The hosts are written again for each row
    // because searchFailures points a provider at a closed port.
    m_settings->setWebSearchHost(QStringLiteral("ddg"), QStringLiteral("127.0.0.1:%1").arg(m_ddg.port()));
    m_settings->setWebSearchHost(QStringLiteral("brave"), QStringLiteral("127.0.0.1:%1").arg(m_brave.port()));
    m_settings->setWebSearchHost(QStringLiteral("serpapi"), QStringLiteral("127.0.0.1:%1").arg(m_serp.port()));
    m_settings->setWebSearchProvider(QStringLiteral("ddg"));
    // Removes a key that an earlier search case stored, since the settings object is shared by the
    // whole run.
    QVERIFY(m_settings->setWebSearchApiKey(QString()));
    // Rows that test the switched-off state leave these preferences false, so both are turned on
    // again here.
    m_settings->setPreference(QStringLiteral("web_search_tool_enabled"), true);
    m_settings->setPreference(QStringLiteral("web_fetch_tool_enabled"), true);
    allowFetch({QStringLiteral("127.0.0.1")});
    for (StubHttpServer *server : {&m_ddg, &m_brave, &m_serp, &m_pages}) {
        server->clearRequests();
        // Paths without a response of their own answer 404, which the "not found" row of
        // fetchFailures relies on. Setting it here also undoes the 200 that searchAnswerBounded
        // installs on m_serp.
        server->setFallback(StubHttpResponse::json(404, R"({"detail":"not found"})"));
    }
}

void TstRivodeWebTools::definitions()
{
    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    ToolRegistry registry(&permissions, &bus, &workspace);
    RivodeToolDeps deps;
    deps.settings = m_settings.get();
    deps.toolRegistry = &registry;
    registerRivodeTools(&registry, deps);
    for (const QString &name : {QStringLiteral("WebSearch"), QStringLiteral("WebFetch"), QStringLiteral("XSearch")}) {
        const ToolDefinition def = registry.definition(name);
        QCOMPARE(def.name, name);
        QCOMPARE(def.requiredPermissions, QStringList{QStringLiteral("network.access")});
        QCOMPARE(def.category, QStringLiteral("network"));
        QVERIFY(def.supportsCancellation);
        // An equality check, so the tools must be marked as reaching the network and as having no
        // further effect.
        QCOMPARE(def.effects, ToolEffects(ToolEffect::ReachesNetwork));
        QVERIFY(!def.inputSchema.isEmpty());
    }
    // The alias runs the fetch tool.
    QCOMPARE(registry.definition(QStringLiteral("Fetch")).effects, ToolEffects(ToolEffect::ReachesNetwork));
}

void TstRivodeWebTools::htmlToText_data()
{
    // Holds an index and not the HTML, because the same number is needed twice: for the page in
    // browserPages() and for its text from chromiumTexts().
    QTest::addColumn<int>("page");
    for (qsizetype i = 0; i < browserPages().size(); ++i)
        QTest::newRow(browserPages().at(i).first) << int(i);
}

// A page's text is what Chromium's innerText gives for the same page.
void TstRivodeWebTools::htmlToText()
{
    QFETCH(int, page);
    // The first row pays for the browser start and the later ones get the stored texts. When there
    // is no answer the rows are skipped, which shows in the report, instead of passing.
    const std::optional<QStringList> browser = chromiumTexts();
    if (!browser)
        QSKIP("headless Chromium did not answer");
    // The whole string is compared, so line breaks, no-break spaces and blanks at the ends have to
    // agree with the browser as well as the words.
    QCOMPARE(RivodeWeb::htmlToText(browserPages().at(page).second), browser->at(page));
}

void TstRivodeWebTools::htmlToTextOfHugePages_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("text");
    // Enough levels to exhaust a thread's stack if one function call were spent on each level of
    // nesting.
    const int depth = 100000;
    // Spans are inline and add no line breaks of their own, so the word stands alone; the
    // paragraph that follows is set off by an empty line, hence two line feeds.
    QTest::newRow("100,000 nested spans") << QStringLiteral("<span>").repeated(depth) + QStringLiteral("deep")
            + QStringLiteral("</span>").repeated(depth) + QStringLiteral("<p>after")
                                          << QStringLiteral("deep\n\nafter");
    // With no closing tags the text pieces must still join without separators, giving 100,000
    // letters in a row.
    QTest::newRow("100,000 nested spans, never closed") << QStringLiteral("<span>x").repeated(depth)
                                                        << QStringLiteral("x").repeated(depth);
    // Blocks, whose parse costs grow with the depth: past 512 levels the
    // elements go without their tags, as a browser adds them beside the
    // deepest one, and the text stays.
    QTest::newRow("100,000 nested blocks") << QStringLiteral("<div>").repeated(depth) + QStringLiteral("deep")
            + QStringLiteral("</div>").repeated(depth) + QStringLiteral("<p>after")
                                           << QStringLiteral("deep\n\nafter");
    // The script holds a closing div inside a string and the comment holds an opening one.
    // Counting either as a tag would put the depth out of step with the real elements, and neither
    // may appear in the text.
    QTest::newRow("100,000 nested blocks around a script and a comment")
        << QStringLiteral("<div>").repeated(depth) + QStringLiteral("<script>var a = '</div>';</script><!-- <div> -->deep")
            + QStringLiteral("</div>").repeated(depth) + QStringLiteral("<p>after")
        << QStringLiteral("deep\n\nafter");
    QString paragraphs;
    QString lines;
    for (int i = 0; i < 25000; ++i) {
        paragraphs += QStringLiteral("<p>line %1 &amp; more</p>\n").arg(i);
        // The separator goes in front of each line but the first, because the expected text has no
        // empty lines at its end. The line feeds between the paragraphs in the source disappear,
        // and "&amp;" becomes "&".
        lines += (i ? QStringLiteral("\n\n") : QString()) + QStringLiteral("line %1 & more").arg(i);
    }
    QTest::newRow("a 500 KB page of paragraphs") << paragraphs << lines;
    // Four bytes repeated 125,000 times make 500,000. Inside pre the line feeds are content, so
    // the last one is expected too.
    QTest::newRow("a 500 KB preformatted block") << QStringLiteral("<pre>") + QStringLiteral("a b\n").repeated(125000)
            + QStringLiteral("</pre>") << QStringLiteral("a b\n").repeated(125000);
}

// Pages far deeper or longer than a browser lets through still give their
// text, without running out of stack.
void TstRivodeWebTools::htmlToTextOfHugePages()
{
    QFETCH(QString, page);
    QFETCH(QString, text);
    QCOMPARE(RivodeWeb::htmlToText(page), text);
}

void TstRivodeWebTools::internalAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("internal");
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << true;
    QTest::newRow("IPv4 loopback elsewhere in 127/8") << "127.200.1.9" << true;
    QTest::newRow("cloud metadata, link-local") << "169.254.169.254" << true;
    QTest::newRow("private 10/8") << "10.1.2.3" << true;
    QTest::newRow("private 172.16/12") << "172.31.255.1" << true;
    QTest::newRow("just outside 172.16/12") << "172.32.0.1" << false;
    QTest::newRow("private 192.168/16") << "192.168.0.10" << true;
    QTest::newRow("shared 100.64/10") << "100.100.100.200" << true;
    QTest::newRow("unspecified IPv4") << "0.0.0.0" << true;
    QTest::newRow("public IPv4") << "93.184.216.34" << false;
    QTest::newRow("IPv6 loopback") << "::1" << true;
    QTest::newRow("IPv6 unspecified") << "::" << true;
    QTest::newRow("IPv6 link-local") << "fe80::1" << true;
    QTest::newRow("IPv6 unique-local") << "fd00:ec2::254" << true;
    QTest::newRow("IPv4-mapped loopback") << "::ffff:127.0.0.1" << true;
    QTest::newRow("IPv4-mapped metadata") << "::ffff:169.254.169.254" << true;
    QTest::newRow("IPv4-mapped public") << "::ffff:93.184.216.34" << false;
    QTest::newRow("NAT64 of a private address") << "64:ff9b::10.0.0.1" << true;
    QTest::newRow("public IPv6") << "2606:2800:220:1:248:1893:25c8:1946" << false;
}

void TstRivodeWebTools::internalAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, internal);
    const QHostAddress parsed(address);
    // A mistyped row would parse to a null address, and the check would then say nothing about the
    // address it names.
    QVERIFY(!parsed.isNull());
    QCOMPARE(RivodeWeb::isInternalAddress(parsed), internal);
}

void TstRivodeWebTools::fetchFailures_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("allowlist");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // The words PAGES and CLOSED in the addresses stand for origins that the test function fills
    // in with the ports of the run.
    const QStringList local{QStringLiteral("127.0.0.1")};
    QTest::newRow("empty url") << "" << local << true << 400 << "invalid_url" << "url must be http(s)";
    // The tool is switched off in this row, yet the answer is invalid_url and not
    // web_fetch_disabled. That fixes the order: the address is checked before the preferences are.
    QTest::newRow("ftp scheme, before the preferences") << "ftp://127.0.0.1/x" << local << false << 400
                                                        << "invalid_url" << "url must be http(s)";
    QTest::newRow("bare host name") << "example.com" << local << true << 400 << "invalid_url" << "url must be http(s)";
    QTest::newRow("tool switched off") << "http://127.0.0.1/" << local << false << 403 << "web_fetch_disabled"
                                       << "Web Fetch is disabled in Settings.";
    QTest::newRow("host outside the allowlist") << "http://127.0.0.1/" << QStringList{QStringLiteral("example.com")}
                                                << true << 403 << "fetch_not_allowlisted"
                                                << "Host is outside the Fetch Domain allowlist.";
    // An HTTP error from the server passes its own status on, while a failure without any HTTP
    // answer, as in the last two rows, is reported as 502.
    QTest::newRow("not found") << "PAGES/missing" << local << true << 404 << "fetch_failed" << "HTTP 404";
    QTest::newRow("server error") << "PAGES/boom" << local << true << 500 << "fetch_failed" << "HTTP 500";
    QTest::newRow("closed port has no status") << "CLOSED/" << local << true << 502 << "fetch_failed"
                                               << "Fetch failed: Connection refused";
    // The message is left empty, which tells the test not to compare it; status and code are still
    // checked.
    QTest::newRow("connection dropped without an answer") << "PAGES/drop" << local << true << 502 << "fetch_failed"
                                                          << "";
}

void TstRivodeWebTools::fetchFailures()
{
    QFETCH(QString, url);
    QFETCH(QStringList, allowlist);
    QFETCH(bool, enabled);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    url.replace(QLatin1String("PAGES"), page(QString()));
    // The port is picked just before the call, which keeps the time short in which another process
    // could take it.
    url.replace(QLatin1String("CLOSED"), QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    m_pages.setResponse("GET", QStringLiteral("/boom"), htmlResponse(500, "<p>broken</p>"));
    StubHttpResponse drop;
    // The connection ends without a single answer byte, so there is no HTTP status to report and
    // the result has to fall back to 502.
    drop.dropConnection = true;
    m_pages.setResponse("GET", QStringLiteral("/drop"), drop);
    allowFetch(allowlist);
    m_settings->setPreference(QStringLiteral("web_fetch_tool_enabled"), enabled);
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), url}});
    QVERIFY(!result.ok);
    QCOMPARE(result.status, status);
    QCOMPARE(result.errorCode, code);
    if (!message.isEmpty())
        QCOMPARE(result.errorMessage, message);
}

void TstRivodeWebTools::fetchInternalHosts_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("allowlist");
    QTest::addColumn<bool>("allowed");
    // The allow-all entry stands for hosts in general but does not cover internal ones. Those need
    // an entry that names them, as the three rows at the end show.
    const QString star = QStringLiteral("*");
    QTest::newRow("empty allowlist, 127.0.0.1") << page("/ok") << QStringList() << false;
    QTest::newRow("allow-all entry, 127.0.0.1") << page("/ok") << QStringList{star} << false;
    QTest::newRow("allow-all entry, localhost") << page("/ok", QStringLiteral("localhost")) << QStringList{star} << false;
    // 127.1 is an old short form of 127.0.0.1. The check has to look at the address the name leads
    // to, because the text itself matches no usual spelling of loopback.
    QTest::newRow("allow-all entry, 127.1") << page("/ok", QStringLiteral("127.1")) << QStringList{star} << false;
    QTest::newRow("allow-all entry, IPv4-mapped IPv6") << page("/ok", QStringLiteral("[::ffff:127.0.0.1]"))
                                                       << QStringList{star} << false;
    QTest::newRow("named host redirects to an unnamed loopback")
        << page("/to-loopback", QStringLiteral("localhost")) << QStringList{star, QStringLiteral("localhost")} << false;
    QTest::newRow("redirect to a host outside the allowlist")
        << page("/to-loopback", QStringLiteral("localhost")) << QStringList{QStringLiteral("localhost")} << false;
    QTest::newRow("entry naming 127.0.0.1") << page("/ok") << QStringList{QStringLiteral("127.0.0.1")} << true;
    QTest::newRow("entry naming localhost") << page("/ok", QStringLiteral("localhost"))
                                            << QStringList{QStringLiteral("localhost")} << true;
    // An entry may be written as a full address; the host inside it is what counts.
    QTest::newRow("entry naming localhost as a URL") << page("/ok", QStringLiteral("localhost"))
                                                     << QStringList{QStringLiteral("http://localhost/")} << true;
}

void TstRivodeWebTools::fetchInternalHosts()
{
    QFETCH(QString, url);
    QFETCH(QStringList, allowlist);
    QFETCH(bool, allowed);
    m_pages.setResponse("GET", QStringLiteral("/ok"), htmlResponse(200, "<p>inside</p>"));
    m_pages.setResponse("GET", QStringLiteral("/to-loopback"), redirectTo(page("/ok")));
    allowFetch(allowlist);
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), url}});
    if (allowed) {
        QVERIFY2(result.ok, qPrintable(result.errorMessage));
        QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), QStringLiteral("inside"));
        // The server must see the name and port from the address as written, even when the
        // connection was made to a resolved address.
        QCOMPARE(m_pages.requests().constLast().header("Host"), QUrl(url).authority().toUtf8());
        return;
    }
    QVERIFY(!result.ok);
    QCOMPARE(result.status, 403);
    QCOMPARE(result.errorCode, QStringLiteral("fetch_not_allowlisted"));
    // A refusal in the result would not be enough if the page had been requested before it. The
    // request for the redirect itself is allowed to appear.
    for (const StubHttpRequest &request : m_pages.requests())
        QVERIFY2(request.path != QLatin1String("/ok"), "a refused page was requested");
    // With a star in the list the user might think that everything is permitted, so the message
    // has to name the preference where the host must be added.
    if (allowlist.contains(QStringLiteral("*")))
        QVERIFY2(result.errorMessage.contains(QLatin1String("fetch_domain_allowlist")), qPrintable(result.errorMessage));
}

void TstRivodeWebTools::fetchPageAndRedirect()
{
    // Covers several rules in one page: style and script leave no text, the slash form of br
    // breaks the line, and the run of line feeds before the paragraph collapses into the one empty
    // line that the paragraph brings.
    const QByteArray body = "<html><head><style>p{}</style><script>x()</script></head>"
                            "<body><h1>Title</h1>line<br/>next\n\n\n\n<p>end</p></body></html>";
    m_pages.setResponse("GET", QStringLiteral("/page"), htmlResponse(200, body));
    // A relative location, which has to be resolved against the address that sent it.
    m_pages.setResponse("GET", QStringLiteral("/hop"), redirectTo(QStringLiteral("/page")));
    RivodeWebFetchTool tool;
    // The blanks around the address are trimmed before it is used; the "url" checked below has
    // none.
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), QStringLiteral("  ") + page("/hop") + QStringLiteral(" ")}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.status, 200);
    // The result names the address that was asked for, not the page the redirect led to.
    QCOMPARE(result.data.value(QStringLiteral("url")).toString(), page("/hop"));
    QCOMPARE(result.data.value(QStringLiteral("content_type")).toString(), QStringLiteral("text/html; charset=utf-8"));
    QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), QStringLiteral("Title\nline\nnext\n\nend"));
    // Counts the bytes of the HTML body, so it is larger than the length of the text made from it.
    QCOMPARE(result.data.value(QStringLiteral("bytes")).toInt(), body.size());
    QCOMPARE(m_pages.requestCount(), 2);
    const StubHttpRequest first = m_pages.requests().constFirst();
    QCOMPARE(first.header("User-Agent"), QByteArray("VorlexAgent/0.1"));
    // Both forms mean that the client takes any type: no Accept field at all, or one with a
    // wildcard.
    QVERIFY(!first.hasHeader("Accept") || first.header("Accept") == "*/*");
}

void TstRivodeWebTools::fetchOverTlsKeepsTheName_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("verified");
    // The request goes to the checked address; the certificate is still
    // checked against the name (the stand-in's names 127.0.0.1 and localhost).
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
}

void TstRivodeWebTools::fetchOverTlsKeepsTheName()
{
    QFETCH(QString, host);
    QFETCH(bool, verified);
    m_ddg.setResponse("GET", QStringLiteral("/tls"), htmlResponse(200, "<p>secure</p>"));
    allowFetch({host});
    RivodeWebFetchTool tool;
    const ToolResult result =
        runTool(tool, Args{{QStringLiteral("url"), QStringLiteral("https://%1:%2/tls").arg(host).arg(m_ddg.port())}});
    QCOMPARE(result.ok, verified);
    QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), QStringLiteral("secure"));
    // The Host field carries the name and the port from the address, so a server that tells sites
    // apart by name would still answer with the right one.
    QCOMPARE(m_ddg.requests().constLast().header("Host"), QStringLiteral("%1:%2").arg(host).arg(m_ddg.port()).toUtf8());
}

void TstRivodeWebTools::fetchBodyCap_data()
{
    QTest::addColumn<bool>("endless");
    QTest::newRow("1 MiB page") << false;
    QTest::newRow("endless page") << true;
}

void TstRivodeWebTools::fetchBodyCap()
{
    QFETCH(bool, endless);
    const QByteArray chunk(64 * 1024, 'a');
    // The fixed page has 1,048,576 bytes, twice the limit of 524,288 expected below. The endless
    // one starts with 64 KiB and is continued by the timer.
    StubHttpResponse response = htmlResponse(200, endless ? chunk : QByteArray(1024 * 1024, 'a'));
    response.stream = endless;
    m_pages.setResponse("GET", QStringLiteral("/big"), response);
    // An endless page keeps sending for as long as the connection is open.
    QTimer feeder;
    // The timer belongs to this thread and fires while runTool waits, which is why it can feed a
    // page during the call. Stream numbers start at 1, and data is offered to each stream opened
    // so far.
    connect(&feeder, &QTimer::timeout, this, [this, &chunk] {
        for (int id = 1; id <= m_pages.streamCount(); ++id)
            (void)m_pages.streamWrite(id, chunk);
    });
    feeder.start(5);
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), page("/big")}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    // Reports what was kept, not what the server sent; for the endless page there would be no
    // total to report.
    QCOMPARE(result.data.value(QStringLiteral("bytes")).toInt(), 524288);
    // The cut is said, in the text and in the data.
    const QString text = result.data.value(QStringLiteral("markdown")).toString();
    QVERIFY(text.startsWith(QString(524288, QLatin1Char('a')) + QStringLiteral("\n\n[Cut: only the first 524288 bytes")));
    QCOMPARE(result.data.value(QStringLiteral("truncated")), QJsonValue(true));
    // The two flags differ in who ended the page: truncated says that the tool stopped at its
    // limit, incomplete that the server's side ended too early.
    QCOMPARE(result.data.value(QStringLiteral("incomplete")), QJsonValue(false));
}

// Only HTML is reduced to text; other text comes back as it is, decoded in
// the charset the page declares (byte order mark, header, <meta>).
void TstRivodeWebTools::fetchTextAsItsTypeAndCharset_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fromHtml");
    // Read as HTML, "<vector>" and "<int, std::string>" would be taken for tags and vanish, so
    // this text shows whether the conversion was wrongly applied.
    const QByteArray cpp = "#include <vector>\nstd::map<int, std::string> m;\n";
    QTest::newRow("C++ as text/plain keeps its angle brackets") << QByteArray("text/plain; charset=utf-8") << cpp
                                                                << QString::fromLatin1(cpp) << false;
    QTest::newRow("JSON keeps its markup") << QByteArray("application/json") << QByteArray(R"({"html":"<b>bold</b>"})")
                                           << R"({"html":"<b>bold</b>"})" << false;
    QTest::newRow("XML keeps its tags") << QByteArray("application/rss+xml") << QByteArray("<rss><item>x</item></rss>")
                                        << "<rss><item>x</item></rss>" << false;
    QTest::newRow("HTML is converted") << QByteArray("text/html; charset=utf-8") << QByteArray("<p>one</p><b>two</b>")
                                       << "one\n\ntwo" << true;
    // The byte E9 alone is not valid UTF-8. Reading it as "é" is possible only if the charset from
    // the header is used.
    QTest::newRow("ISO-8859-1 in the header") << QByteArray("text/plain; charset=ISO-8859-1") << QByteArray("caf\xe9")
                                              << QStringLiteral("caf\u00e9") << false;
    // The bytes 93, 94 and 80 are curly quotes and the euro sign in windows-1252 but control
    // characters in strict ISO-8859-1, so they tell the two apart where the letter "é" could not.
    QTest::newRow("windows-1252 in the header")
        << QByteArray("text/plain; charset=windows-1252") << QByteArray("\x93quoted\x94 \x80 5")
        << QStringLiteral("\u201cquoted\u201d \u20ac 5") << false;
    QTest::newRow("charset in a meta tag") << QByteArray("text/html")
                                           << QByteArray("<html><head><meta charset=\"iso-8859-1\"></head>"
                                                         "<body>na\xefve</body></html>")
                                           << QStringLiteral("na\u00efve") << true;
    QTest::newRow("charset in a meta http-equiv")
        << QByteArray("text/html")
        << QByteArray("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\x93hi\x94")
        << QStringLiteral("\u201chi\u201d") << true;
    // The length is given because the literal contains NUL bytes and would otherwise end at the
    // first one. Two bytes for the mark and five letters of two bytes each make 12; the order FF
    // FE means that the low byte comes first.
    QTest::newRow("UTF-16 by its byte order mark") << QByteArray("text/plain")
                                                   << QByteArray("\xff\xfeh\0\xe9\0l\0l\0o\0", 12)
                                                   << QStringLiteral("h\u00e9llo") << false;
    // There is no byte order mark here, so the header alone says that the high byte comes first.
    // Three characters take six bytes.
    QTest::newRow("UTF-16BE by the header") << QByteArray("text/plain; charset=UTF-16BE")
                                            << QByteArray("\0<\0a\0>", 6) << "<a>" << false;
    // With no content type the bytes decide. They hold no NUL and pass as text, and the angle
    // brackets survive because the page is not taken for HTML. The binary table has the opposite
    // row.
    QTest::newRow("no type, text by its bytes") << QByteArray() << QByteArray("a < b > c") << "a < b > c" << false;
    // Labels as browsers read them (WHATWG): these all decode as windows-1252,
    // as Python's cp1252 decoder reads the bytes.
    const QByteArray cp1252Bytes("\x93quoted\x94 \x80 caf\xe9");
    const QString cp1252Text = QStringLiteral("\u201cquoted\u201d \u20ac caf\u00e9");
    // One byte sequence and one expected text serve for the whole list of labels; the row names
    // are built from the label so that a failure shows which alias was not recognised.
    for (const char *label : {"iso-8859-1", "ISO-8859-1", "us-ascii", "latin1", "l1", "ascii", "iso_8859-1:1987",
                              "cp819", "x-cp1252"})
        QTest::addRow("label %s is windows-1252", label)
            << QByteArray("text/plain; charset=") + label << cp1252Bytes << cp1252Text << false;
    QTest::newRow("label iso-8859-1 in a meta tag is windows-1252")
        << QByteArray("text/html") << QByteArray("<meta charset=\"iso-8859-1\"><p>") + cp1252Bytes << cp1252Text
        << true;
    QTest::newRow("label utf8 is UTF-8") << QByteArray("text/plain; charset=utf8") << QByteArray("caf\xc3\xa9")
                                         << QStringLiteral("caf\u00e9") << false;
    QTest::newRow("label unicode-1-1-utf-8 is UTF-8")
        << QByteArray("text/plain; charset=unicode-1-1-utf-8") << QByteArray("caf\xc3\xa9")
        << QStringLiteral("caf\u00e9") << false;
}

void TstRivodeWebTools::fetchTextAsItsTypeAndCharset()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(bool, fromHtml);
    StubHttpResponse response;
    response.body = body;
    response.contentType = contentType;
    m_pages.setResponse("GET", QStringLiteral("/typed"), response);
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), page("/typed")}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), text);
    // The caller can tell from this flag whether it sees the source text as sent or a rendering of
    // it, even when the two happen to look alike.
    QCOMPARE(result.data.value(QStringLiteral("converted_from_html")).toBool(), fromHtml);
    QCOMPARE(result.data.value(QStringLiteral("truncated")), QJsonValue(false));
    QCOMPARE(result.data.value(QStringLiteral("incomplete")), QJsonValue(false));
}

void TstRivodeWebTools::fetchBinaryIsRefused_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    // The length of 20 is spelled out since NUL bytes sit inside the literal; without it the array
    // would stop after the first eight bytes.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
    QTest::newRow("PNG") << QByteArray("image/png") << png;
    QTest::newRow("octet stream") << QByteArray("application/octet-stream") << QByteArray("ab\0cd", 5);
    // Nothing announces the type, so the NUL bytes are what marks the content as binary.
    QTest::newRow("no type, a NUL in the bytes") << QByteArray() << png;
}

void TstRivodeWebTools::fetchBinaryIsRefused()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    StubHttpResponse response;
    response.body = body;
    response.contentType = contentType;
    m_pages.setResponse("GET", QStringLiteral("/bin"), response);
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), page("/bin")}});
    QVERIFY2(!result.ok, qPrintable(result.data.value(QStringLiteral("markdown")).toString()));
    QCOMPARE(result.errorCode, QStringLiteral("binary_content"));
    // The message has to give the size of the body and, where the server named one, its type, so
    // the reader learns what was there although no content is returned.
    QVERIFY2(result.errorMessage.contains(QStringLiteral("%1 bytes").arg(body.size())), qPrintable(result.errorMessage));
    if (!contentType.isEmpty())
        QVERIFY2(result.errorMessage.contains(QString::fromLatin1(contentType)), qPrintable(result.errorMessage));
}

// A server that announces a length and sends less, then closes.
void TstRivodeWebTools::fetchShortBodyIsFlagged_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::newRow("HTML") << QByteArray("text/html");
    QTest::newRow("plain text") << QByteArray("text/plain");
}

void TstRivodeWebTools::fetchShortBodyIsFlagged()
{
    QFETCH(QByteArray, contentType);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // The figure comes back in the expected message: 522 bytes arrive out of the 100,000
    // announced.
    const QByteArray sent(522, 'h');
    // The lambda refers to locals of this function. It runs inside the wait of runTool, so they
    // are still in scope when a connection comes in.
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [socket, &sent, &contentType] {
            // The empty line ends the request head of a GET. Answering earlier could close the
            // connection while the client is still sending.
            if (!socket->readAll().contains("\r\n\r\n"))
                return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: 100000\r\n\r\n" + sent);
            // disconnectFromHost first writes out what is buffered and then closes, so the client
            // gets the 522 bytes followed by an orderly end and not a reset.
            socket->disconnectFromHost();
        });
    });
    RivodeWebFetchTool tool;
    const ToolResult result =
        runTool(tool, Args{{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/short").arg(server.serverPort())}});
    // A short body is still a success, because the part that came may be of use. The flag, the
    // announced length and the note at the end of the text carry the warning.
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("incomplete")), QJsonValue(true));
    QCOMPARE(result.data.value(QStringLiteral("announced_bytes")).toInteger(), 100000);
    const QString text = result.data.value(QStringLiteral("markdown")).toString();
    QVERIFY2(text.startsWith(QString::fromLatin1(sent)), qPrintable(text.left(600)));
    QVERIFY2(text.endsWith(QStringLiteral("[Incomplete: the server announced 100000 bytes but the connection ended "
                                          "after 522; the page above is cut short]")),
             qPrintable(text.right(200)));
}

void TstRivodeWebTools::fetchRefusedRedirects_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("requests");
    // PAGES: the plain stand-in, TLS: the one over TLS.
    QTest::newRow("to a local file") << "PAGES/to?file:///etc/passwd" << "file:///etc/passwd" << 1;
    QTest::newRow("to ftp") << "PAGES/to?ftp://127.0.0.1/pub/x" << "ftp://127.0.0.1/pub/x" << 1;
    QTest::newRow("to a data URL") << "PAGES/to?data:text/html,hi" << "data:text/html,hi" << 1;
    QTest::newRow("to a script URL") << "PAGES/to?javascript:alert(1)" << "javascript:alert(1)" << 1;
    // The target host is on the allowlist and would answer /ok, so what is refused here is the
    // step from an encrypted to a plain connection.
    QTest::newRow("from https down to http") << "TLS/to?PAGES/ok" << "PAGES/ok" << 1;
    // /hop?0 leads to /hop?1 and so on. Following 50 redirects takes the requests from ?0 to ?50,
    // which are 51; the answer to the last of them is the 51st redirect, it points to ?51, and
    // that page is not requested.
    QTest::newRow("the 51st redirect") << "PAGES/hop?0" << "PAGES/hop?51" << 51;
}

// A redirect that is not followed is no page: the call fails and says where
// it would have led.
void TstRivodeWebTools::fetchRefusedRedirects()
{
    QFETCH(QString, url);
    QFETCH(QString, target);
    QFETCH(int, requests);
    // Applied to the address and to the expected target alike, so the text searched for in the
    // message has the same port as the redirect.
    const auto expand = [this](QString text) {
        text.replace(QLatin1String("PAGES"), page(QString()));
        return text.replace(QLatin1String("TLS"), QStringLiteral("https://127.0.0.1:%1").arg(m_ddg.port()));
    };
    url = expand(url);
    target = expand(target);
    // The row carries its target in the query, and the handler sends it back as the location.
    // Decoding comes first because the client may have percent-encoded characters of it on the
    // way.
    const auto redirectToQuery = [this](const StubHttpRequest &request) {
        return redirectTo(QUrl::fromPercentEncoding(request.query.toUtf8()).replace(
            QLatin1String("PAGES"), page(QString())));
    };
    for (StubHttpServer *server : {&m_pages, &m_ddg})
        server->setHandler("GET", QStringLiteral("/to"), redirectToQuery);
    // Each answer points to the next number, so the chain has no end of its own and it is the
    // client's limit that stops it.
    m_pages.setHandler("GET", QStringLiteral("/hop"), [](const StubHttpRequest &request) {
        return redirectTo(QStringLiteral("/hop?%1").arg(request.query.toInt() + 1));
    });
    m_pages.setResponse("GET", QStringLiteral("/ok"), htmlResponse(200, "<p>plain</p>"));
    m_ddg.clearRequests();
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), url}});
    QVERIFY2(!result.ok, qPrintable(result.data.value(QStringLiteral("markdown")).toString()));
    // A code of its own sets this apart from a host outside the allowlist, and the message must
    // contain the target so that the caller can decide whether to fetch it directly.
    QCOMPARE(result.errorCode, QStringLiteral("redirect_refused"));
    QVERIFY2(result.errorMessage.contains(target), qPrintable(result.errorMessage));
    QCOMPARE(m_pages.requestCount() + m_ddg.requestCount(), requests);
}

void TstRivodeWebTools::fetchCompressedPages_data()
{
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error"); // empty: the page
    QTest::addColumn<QString>("text");
    QByteArray big;
    // The numbers jump instead of counting up: row 1 has 7919 and row 13 has 102,947 modulo
    // 100,003, which is 2944. The rows are about 30 bytes long, so some 70,000 of them fill the
    // page and the product stays well inside an int.
    for (int i = 0; big.size() < 2 * 1024 * 1024; ++i)
        big += "<p>row " + QByteArray::number(i * 7919 % 100003) + " of the table</p>\n";
    // The paragraph brings an empty line and the br one more break, so the expected text has three
    // line feeds between the words.
    const QByteArray small = "<p>one</p><br>two";
    QTest::newRow("gzip") << QByteArray("gzip") << packed(small, 15 + 16) << "" << "one\n\n\ntwo";
    // Encoding names are matched without regard to case, and x-gzip is an older name for gzip.
    QTest::newRow("x-gzip, upper case") << QByteArray("X-GZIP") << packed(small, 15 + 16) << "" << "one\n\n\ntwo";
    QTest::newRow("deflate in a zlib frame") << QByteArray("deflate") << packed(small, 15) << "" << "one\n\n\ntwo";
    // The last column holds the first bytes of the page's HTML here and not its text; the test
    // function recognises the row by that length and converts it.
    QTest::newRow("a 2 MiB page is cut, not refused") << QByteArray("gzip") << packed(big, 15 + 16) << ""
                                                      << QString::fromLatin1(big.left(RivodeWeb::kFetchBodyLimit));
    // A block of the reserved type after the header.
    QTest::newRow("damaged gzip") << QByteArray("gzip") << QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x07" "garbage", 18)
                                  << "damaged" << "";
    // The body does not matter in this row. An encoding that was not offered is refused by its
    // name, which the message repeats.
    QTest::newRow("an encoding not asked for") << QByteArray("br") << QByteArray("\x0b\x02\x80one") << "Content-Encoding br"
                                               << "";
}

void TstRivodeWebTools::fetchCompressedPages()
{
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(QString, text);
    // packed() returns an empty array when zlib fails. This stops the row there, so the fault is
    // not blamed on the fetch.
    QVERIFY(!body.isEmpty());
    StubHttpResponse response = htmlResponse(200, body);
    response.headers.append({QByteArray("Content-Encoding"), encoding});
    m_pages.setResponse("GET", QStringLiteral("/packed"), response);
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), page("/packed")}});
    if (!error.isEmpty()) {
        QVERIFY(!result.ok);
        QCOMPARE(result.errorCode, QStringLiteral("fetch_failed"));
        QVERIFY2(result.errorMessage.contains(error), qPrintable(result.errorMessage));
    } else {
        QVERIFY2(result.ok, qPrintable(result.errorMessage));
        // A page cut at the body limit says so after its text.
        const bool cut = text.size() == RivodeWeb::kFetchBodyLimit;
        // Only the 2 MiB row has a text as long as the limit, so this one line covers both values
        // of the flag.
        QCOMPARE(result.data.value(QStringLiteral("truncated")).toBool(), cut);
        // The cut row holds the page's first bytes; the others the text itself.
        const QString expected = cut ? RivodeWeb::htmlToText(text.toUtf8()) : text;
        // The cut can fall in the middle of a row or a tag. Converting the same leading bytes
        // gives the text that the tool should have made of them, and the note about the cut has to
        // follow right after it.
        if (cut)
            QVERIFY(result.data.value(QStringLiteral("markdown")).toString().startsWith(expected + QStringLiteral("\n\n[Cut:")));
        else
            QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), expected);
    }
    // Only what is unpacked here is asked for.
    QCOMPARE(m_pages.requests().constLast().header("Accept-Encoding"), QByteArray("gzip, deflate"));
}

// A gzip body cut in half, on a connection that ends cleanly: the text that
// came is given, and said to be incomplete.
void TstRivodeWebTools::fetchCutGzipIsIncomplete()
{
    QByteArray text;
    // The varying row numbers keep the packed form from shrinking to a few bytes, so half of it
    // still unpacks to a good number of rows.
    for (int i = 0; text.size() < 200 * 1024; ++i)
        text += "<p>row " + QByteArray::number(i * 7919 % 100003) + " of the table</p>\n";
    // The response carries half of the packed bytes. The HTTP exchange itself is complete, so the
    // missing end of the gzip stream is the one sign that something was lost.
    const QByteArray whole = packed(text, 15 + 16);
    StubHttpResponse response = htmlResponse(200, whole.left(whole.size() / 2));
    response.headers.append({QByteArray("Content-Encoding"), QByteArray("gzip")});
    m_pages.setResponse("GET", QStringLiteral("/cut"), response);
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), page("/cut")}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("incomplete")), QJsonValue(true));
    // 200 KB lie below the body limit, so the tool cut nothing itself and this flag stays false.
    QCOMPARE(result.data.value(QStringLiteral("truncated")), QJsonValue(false));
    const QString markdown = result.data.value(QStringLiteral("markdown")).toString();
    QVERIFY(markdown.startsWith(QStringLiteral("row ")));
    QVERIFY2(markdown.contains(QLatin1String("[Incomplete:")), qPrintable(markdown.right(300)));
    // The metadata flag is wider than the entry of the same name in the data: it is also set for a
    // page that the server left unfinished.
    QVERIFY(result.metadata.truncated);
}

void TstRivodeWebTools::fetchGzipBomb_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::newRow("sent whole, 1 MB unpacking to 165 MB") << false;
    QTest::newRow("streamed, unpacking to 10 GB") << true;
}

// A small stream that unpacks to gigabytes ends the call as soon as the
// unpacked page reaches its limit, not at the end of the wait.
void TstRivodeWebTools::fetchGzipBomb()
{
    QFETCH(bool, streamed);
    ZeroBomb bomb;
    QByteArray whole = bomb.head();
    // The first row packs its whole megabyte before the call. The streamed one starts with the
    // head alone and gets the rest from the timer below.
    while (!streamed && whole.size() < 1024 * 1024)
        whole += bomb.next(64 * 1024);
    StubHttpResponse response = htmlResponse(200, whole);
    response.headers.append({QByteArray("Content-Encoding"), QByteArray("gzip")});
    response.stream = streamed;
    m_pages.setResponse("GET", QStringLiteral("/bomb"), response);
    // Fed while the connection stays open, 64 MB in all.
    qint64 fed = 0;
    QTimer feeder;
    connect(&feeder, &QTimer::timeout, this, [&] {
        // The total over all streams is limited, so a client that kept reading would drain the
        // feed. The last check of this function uses that: fewer bytes than the limit mean the
        // client left first.
        for (int id = 1; id <= m_pages.streamCount() && fed < 64 * 1024 * 1024; ++id) {
            // Once the client has closed its connection nothing more is generated, and `fed` stops
            // near the amount that was on offer at that moment.
            if (m_pages.streamOpen(id)) {
                const QByteArray chunk = bomb.next(64 * 1024);
                fed += chunk.size();
                (void)m_pages.streamWrite(id, chunk);
            }
        }
    });
    feeder.start(5);
    RivodeWebFetchTool tool;
    QElapsedTimer clock;
    clock.start();
    // The deadline lies a minute ahead, beyond the 40 seconds that runTool waits. A fetch that
    // merely sat until its deadline would therefore abort the run and could not pass as a refusal.
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), page("/bomb")}},
                                      QDateTime::currentMSecsSinceEpoch() + 60000);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!result.ok);
    QCOMPARE(result.errorCode, QStringLiteral("too_large"));
    // The wording has to name the cause, since "too large" alone would puzzle a reader who sees a
    // download of about one megabyte.
    QVERIFY2(result.errorMessage.contains(QLatin1String("compression bomb")), qPrintable(result.errorMessage));
    // Far from the wait of the call, which is what a stalled fetch runs into.
    QVERIFY2(elapsed < 15000, qPrintable(QString::number(elapsed)));
    QVERIFY2(fed < 64 * 1024 * 1024, "the whole stream was taken");
}

void TstRivodeWebTools::fetchDeadlineWait()
{
    StubHttpResponse silent;
    // The request is accepted and the connection stays open without an answer, so the tool's own
    // clock is what ends the call.
    silent.neverAnswer = true;
    m_pages.setResponse("GET", QStringLiteral("/silent"), silent);
    RivodeWebFetchTool tool;
    QElapsedTimer clock;
    clock.start();
    // 500 ms left: the wait is raised to 1000 ms.
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), page("/silent")}},
                                      QDateTime::currentMSecsSinceEpoch() + 500);
    QCOMPARE(result.status, 504);
    QCOMPARE(result.errorCode, QStringLiteral("timeout"));
    QCOMPARE(result.errorMessage, QStringLiteral("Fetch timed out"));
    // Allows 100 ms of slack under the raised wait. A fetch that stopped at the 500 ms of the
    // given deadline would fail this check.
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
}

void TstRivodeWebTools::fetchCancelMidWait()
{
    StubHttpResponse silent;
    silent.neverAnswer = true;
    m_pages.setResponse("GET", QStringLiteral("/silent"), silent);
    auto token = std::make_shared<CancellationToken>();
    // The signal comes when the server has the request, so the cancel falls into the wait for the
    // answer and not before the call has started. The single-shot connection drops itself after
    // that, and the captured copy keeps the token alive.
    connect(&m_pages, &StubHttpServer::requestReceived, this, [token] { token->requestCancel(); },
            Qt::SingleShotConnection);
    RivodeWebFetchTool tool;
    QElapsedTimer clock;
    clock.start();
    // No deadline is given, so an early end can only be due to the token.
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), page("/silent")}}, 0, token);
    QCOMPARE(result.status, 499);
    QCOMPARE(result.errorCode, QStringLiteral("cancelled"));
    // Half of the time that runTool allows, which separates a prompt cancel from a wait that ended
    // for another reason.
    QVERIFY2(clock.elapsed() < 20000, "the cancel did not end the wait");
}

// A stand-in that answers every request with `fields` as its head (then a
// body in windows-1252) or, with `endless`, with header lines that never end.
class HeadServer final : public QObject {
public:
    HeadServer(const QByteArray &fields, bool endless)
        : m_fields(fields)
        , m_endless(endless)
    {
        // No port is named, so the system picks a free one and url() reads it back.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // it returns null.
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }
    [[nodiscard]] QString url() const { return QStringLiteral("http://127.0.0.1:%1/h").arg(m_server.serverPort()); }
    // Flood bytes written to every client so far.
    [[nodiscard]] qint64 endlessSent() const { return m_sent; }

private:
    void serve(QTcpSocket *socket)
    {
        // Frees the socket after the client has gone. The feeding timer is a child of the socket
        // and goes with it.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // A request head can arrive in pieces, so they are collected. The shared pointer ties the
        // buffer to the lambda that uses it, which lasts as long as the connection.
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
            *request += socket->readAll();
            // The property keeps further data from the client from triggering a second answer on
            // the same socket.
            if (!request->contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            socket->write("HTTP/1.1 200 OK\r\n");
            if (!m_endless) {
                // The given fields must end with CRLF, as the next field follows directly. The
                // body is four bytes, with E9 for "é" in windows-1252, so it reads as "café" only
                // if the charset among the fields was seen.
                socket->write(m_fields + "Content-Length: 4\r\n\r\ncaf\xE9");
                socket->disconnectFromHost();
                return;
            }
            // Lines as fast as the client takes them, for as long as it stays.
            auto *feed = new QTimer(socket);
            connect(feed, &QTimer::timeout, socket, [this, socket] {
                // QTcpSocket::write queues without a limit of its own, so the loop stops while 256
                // KiB are waiting and the next tick goes on. The total of 512 MiB is an end for a
                // client that does not give up.
                while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 256 * 1024
                       && m_sent < 512LL * 1024 * 1024) {
                    // A line has 4,011 bytes with its name and CRLF, far below the limit for one
                    // line, so an endless head runs into the limit for the total.
                    const qint64 written =
                        socket->write(QByteArray("X-Flood: ").append(QByteArray(4000, 'f')).append("\r\n"));
                    if (written <= 0)
                        return;
                    // Counts over all clients of this server and is not reset, so a caller has to
                    // subtract an earlier reading to get the share of one client.
                    m_sent += written;
                }
            });
            feed->start(1);
        });
    }

    QTcpServer m_server;
    const QByteArray m_fields;
    const bool m_endless;
    qint64 m_sent = 0;
};

void TstRivodeWebTools::fetchHeaderFloods_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<bool>("endless");
    // Empty: the page is read, with the charset its last field gives.
    QTest::addColumn<QString>("refusal");
    const QString tooLarge = QStringLiteral("Fetch failed: The server's response headers exceed 256 KiB.");
    QByteArray lines;
    // A line has 65 bytes: 7 for the name, 4 digits, 2 for colon and blank, 50 for the value and 2
    // for CRLF. Times 5,000 that is 325,000, more than the 262,144 of 256 KiB, though no single
    // line is large.
    for (int i = 0; i < 5000; ++i)
        lines += "X-Line-" + QByteArray::number(i).rightJustified(4, '0') + ": " + QByteArray(50, 'v') + "\r\n";
    QTest::newRow("5,000 header lines, 320 KB") << lines << false << tooLarge;
    // This head breaks both limits, the one for a line and the one for the total. The expected
    // message fixes that the line is what gets reported.
    QTest::newRow("one header line of 300 KiB") << "X-Big: " + QByteArray(300 * 1024, 'b') + "\r\n" << false
                                                 << QStringLiteral("Fetch failed: A header line of the server's "
                                                                   "response exceeds 100 KiB.");
    QTest::newRow("header lines forever") << QByteArray() << true << tooLarge;
    QByteArray honest;
    // 1,999 lines of exactly 100 bytes give 199,900, which stays below the limit even with the
    // closing fields.
    for (int i = 0; i < 1999; ++i)
        honest += "X-Honest-" + QByteArray::number(i).rightJustified(4, '0') + ": " + QByteArray(83, 'h') + "\r\n";
    // The type comes after the long run of fields, so a client that kept just the first part of a
    // head would miss the charset and decode the last byte wrongly.
    QTest::newRow("2,000 lines of 100 bytes, the type last")
        << honest + "Content-Type: text/plain; charset=windows-1252\r\n" << false << QString();
}

// A head past the bounds ends the call at once with what happened; an
// honest big head keeps every field. curl decides each the same way.
void TstRivodeWebTools::fetchHeaderFloods()
{
    QFETCH(QByteArray, fields);
    QFETCH(bool, endless);
    QFETCH(QString, refusal);
    HeadServer server(fields, endless);

    // curl goes first, against the same server, and confirms the row itself: where a refusal is
    // listed curl must fail as well, and where none is listed it must succeed.
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (!curl.isEmpty()) {
        QProcess process;
        process.start(curl, {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                             QStringLiteral("--max-time"), QStringLiteral("20"), server.url()});
        // Blocking here is harmless, since starting the process needs no answer from the server.
        // The wait for its end has to keep the event loop running.
        QVERIFY(process.waitForStarted(10000));
        // The stand-in answers from this thread's event loop.
        QVERIFY(QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 30000));
        // 28 would be curl's own time-out: it ended the flood itself.
        QVERIFY2(process.exitCode() != 28, "curl waited for its time-out");
        QCOMPARE(process.exitCode() != 0, !refusal.isEmpty());
    }
    // Taken between the two clients, so the difference measured later is what was sent for the
    // fetch alone.
    const qint64 sentToCurl = server.endlessSent();

    RivodeWebFetchTool tool;
    // Within runTool's own wait: a call held to its deadline answers "timed out".
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), server.url()}},
                                      QDateTime::currentMSecsSinceEpoch() + 30000);
    if (!refusal.isEmpty()) {
        QVERIFY(!result.ok);
        QCOMPARE(result.errorCode, QStringLiteral("fetch_failed"));
        QCOMPARE(result.errorMessage, refusal);
        // The limit of 64 MiB leaves room for what sits in socket buffers when the client leaves,
        // yet lies far below the 512 MiB that the server would send to a client that stays.
        if (endless)
            QVERIFY2(server.endlessSent() - sentToCurl < 64 * 1024 * 1024,
                     qPrintable(QString::number(server.endlessSent() - sentToCurl)));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("charset")).toString(), QStringLiteral("windows-1252"));
    QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), QStringLiteral("caf\u00e9"));
}

// WebFetch's own TLS checks the chain as before: a server whose authority
// is not trusted gets no request.
void TstRivodeWebTools::fetchRefusesAnUntrustedCertificate()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A second authority, made in a directory of its own. Since trustInThisProcess is not called
    // on it, the certificate is well formed but its chain leads to nothing that is trusted.
    const TestTls untrusted = TestTls::make(dir.path());
    QVERIFY2(untrusted.ok, qPrintable(untrusted.error));
    StubHttpServer server;
    QVERIFY(server.listenTls(untrusted.serverConfiguration));
    server.setResponse("GET", QStringLiteral("/tls"), htmlResponse(200, "<p>secret</p>"));
    RivodeWebFetchTool tool;
    const ToolResult result =
        runTool(tool, Args{{QStringLiteral("url"), QStringLiteral("https://127.0.0.1:%1/tls").arg(server.port())}});
    QVERIFY(!result.ok);
    QCOMPARE(result.errorCode, QStringLiteral("fetch_failed"));
    // The message must point to the certificate; its letter case is ignored because the wording
    // may come from the TLS library.
    QVERIFY2(result.errorMessage.contains(QLatin1String("certificate"), Qt::CaseInsensitive),
             qPrintable(result.errorMessage));
    // The handshake fails before anything is asked, so neither the path nor any header has reached
    // the server.
    QCOMPARE(server.requestCount(), 0);
}

// A head that arrives a byte at a time stays within the bounds: the call's
// own deadline ends it, whatever keeps arriving.
void TstRivodeWebTools::fetchDrippingHeadEndsAtTheDeadline()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, this, [&server] {
        QTcpSocket *socket = server.nextPendingConnection();
        auto *drip = new QTimer(socket);
        // The flag has to survive between timer ticks, so it is held by a shared pointer that the
        // lambda owns.
        auto begun = std::make_shared<bool>(false);
        connect(drip, &QTimer::timeout, socket, [socket, begun] {
            // The first tick sends a status line and the start of a field, the later ones a single
            // letter. The line is never finished, and at 20 letters a second it reaches no size
            // limit within the two seconds.
            socket->write(*begun ? QByteArray("d") : QByteArray("HTTP/1.1 200 OK\r\nX-Drip: d"));
            *begun = true;
        });
        drip->start(50);
    });
    RivodeWebFetchTool tool;
    QElapsedTimer clock;
    clock.start();
    const ToolResult result =
        runTool(tool, Args{{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/drip").arg(server.serverPort())}},
                QDateTime::currentMSecsSinceEpoch() + 2000);
    QCOMPARE(result.errorCode, QStringLiteral("timeout"));
    QCOMPARE(result.errorMessage, QStringLiteral("Fetch timed out"));
    // The arriving bytes must not end the call early. They must not extend it either: a timer
    // restarted by each byte would keep the fetch waiting until runTool gives up.
    QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
}

// A stand-in that writes `answer` as the whole of its reply, then closes.
class RawAnswerServer final : public QObject {
public:
    explicit RawAnswerServer(const QByteArray &answer)
        : m_answer(answer)
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                auto request = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    *request += socket->readAll();
                    // Waits for the end of the request head and answers a connection once, as
                    // HeadServer does.
                    if (!request->contains("\r\n\r\n") || socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    // Overwritten by each new connection, so one server should serve one client
                    // when requestForm() is to be compared.
                    m_request = *request;
                    socket->write(m_answer);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    [[nodiscard]] QString url() const { return QStringLiteral("http://127.0.0.1:%1/r").arg(m_server.serverPort()); }
    // The request line and the Host field of the last request.
    [[nodiscard]] QByteArray requestForm() const
    {
        // split returns at least one element even for an empty request, so constFirst below has
        // something to read before a request has come in.
        const QList<QByteArray> lines = m_request.split('\n');
        QByteArray host;
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("host:"))
                host = line.trimmed();
        }
        return lines.constFirst().trimmed() + " | " + host;
    }

private:
    QTcpServer m_server;
    const QByteArray m_answer;
    QByteArray m_request;
};

void TstRivodeWebTools::fetchFramesTheAnswerAsCurlDoes_data()
{
    QTest::addColumn<QByteArray>("answer");
    // Empty: the page is read, and is `text`.
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("text");
    const QString malformed = QStringLiteral("Fetch failed: The server's chunked body is malformed.");
    // A chunk size is bare hexadecimal digits. A lenient number parser would accept the 0x and
    // read "hello", so the page must be refused instead.
    QTest::newRow("a chunk size written with 0x")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n") << malformed
        << QString();
    // Taken as a length, the field would cut the body to "he". Ignored, it leaves the answer
    // without a length, and the body runs to the end of the connection.
    QTest::newRow("Content-Length with a blank before its colon is no length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nhello") << QString() << QStringLiteral("hello");
    // Taken as a coding, the field would make "hello" a broken chunk size. It is ignored, and the
    // proper Content-Length gives the five bytes.
    QTest::newRow("Transfer-Encoding with a blank before its colon is no coding")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding :chunked\r\nContent-Length: 5\r\n\r\nhello") << QString()
        << QStringLiteral("hello");
    QByteArray interim;
    // One interim answer takes 1,034 bytes, so none is large by itself. Together the 300 come to
    // 310,200 and pass the limit of 262,144, which shows that the limit counts over all heads of
    // one exchange and does not start again after each.
    for (int i = 0; i < 300; ++i)
        interim += "HTTP/1.1 100 Continue\r\nX-Pad: " + QByteArray(1000, 'p') + "\r\n\r\n";
    QTest::newRow("300 interim answers of 1 KB, then the page")
        << interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        << QStringLiteral("Fetch failed: The server's response headers exceed 256 KiB.") << QString();
    // The length is written out because of the NUL in the literal: 17 for the status line, 10 for
    // the field with the NUL, 19 for the length, 2 for the empty line and 2 for the body make 50.
    QTest::newRow("a NUL in a header line")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok", 50)
        << QStringLiteral("Fetch failed: The server's answer has a NUL byte in its headers.") << QString();
    // There is nowhere to go, so the body that came with the 302 is handed over as the page.
    QTest::newRow("a redirect with no Location is its own page")
        << QByteArray("HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nmoved") << QString()
        << QStringLiteral("moved");
    // curl's line bound: a line with its CRLF stays below 100 KiB.
    const QByteArray lineHead("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n");
    // The 7 characters of "X-Big: " are taken off the filler. 102,398 characters and the CRLF make
    // 102,400, exactly 100 KiB, and are refused; the next row has one character less and passes.
    QTest::newRow("a header line of 100 KiB with its CRLF")
        << lineHead + "X-Big: " + QByteArray(102398 - 7, 'b') + "\r\nContent-Length: 2\r\n\r\nok"
        << QStringLiteral("Fetch failed: A header line of the server's response exceeds 100 KiB.") << QString();
    QTest::newRow("a header line a byte short of 100 KiB with its CRLF")
        << lineHead + "X-Big: " + QByteArray(102397 - 7, 'b') + "\r\nContent-Length: 2\r\n\r\nok" << QString()
        << QStringLiteral("ok");
    // Nothing was sent, so nothing was cut (Chromium and curl read both as whole).
    QTest::newRow("a 204 that names gzip is whole")
        << QByteArray("HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n") << QString() << QString();
    QTest::newRow("an empty page that names gzip is whole")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n")
        << QString() << QString();
    QTest::newRow("one interim answer, then the page")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << QString()
        << QStringLiteral("ok");
}

// Where an answer's framing is doubtful, the page is what curl reads, or
// the call fails where curl fails.
void TstRivodeWebTools::fetchFramesTheAnswerAsCurlDoes()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, refusal);
    QFETCH(QString, text);
    // Both clients are given the same bytes by this one server, so a difference in the outcome
    // lies in the reading.
    RawAnswerServer server(answer);

    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (!curl.isEmpty()) {
        QProcess process;
        process.start(curl, {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("20"), server.url()});
        QVERIFY(process.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 30000));
        QVERIFY2(process.exitCode() != 28, "curl waited for its time-out");
        QCOMPARE(process.exitCode() != 0, !refusal.isEmpty());
        // The text column is checked against curl's output too, so a wrong expectation in the
        // table shows up here and not as a fault of the fetch.
        if (refusal.isEmpty())
            QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), text);
    }

    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), server.url()}},
                                      QDateTime::currentMSecsSinceEpoch() + 30000);
    if (!refusal.isEmpty()) {
        QVERIFY(!result.ok);
        QCOMPARE(result.errorMessage, refusal);
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), text);
    // Holds for the rows without a usable length as well: when none was announced, the end of the
    // connection is a regular end of the body.
    QCOMPARE(result.data.value(QStringLiteral("incomplete")), QJsonValue(false));
}

void TstRivodeWebTools::fetchRequestFormAsCurlSendsIt_data()
{
    QTest::addColumn<QString>("url");
    // The allowlist entry for the row's host. The IDN row gives it in its ASCII form, and the IPv6
    // row without brackets.
    QTest::addColumn<QString>("allowed");
    // The rows carry no expected request line, since curl supplies it when the test runs. They
    // cover where clients tend to differ: default ports, fragments, user info and dot segments.
    QTest::newRow("the default port written out") << "http://127.0.0.1:80/p?q=1#frag" << "127.0.0.1";
    QTest::newRow("no path, a fragment") << "http://127.0.0.1:8081#frag" << "127.0.0.1";
    QTest::newRow("user info and a port") << "http://u:p@127.0.0.1:8082/x" << "127.0.0.1";
    QTest::newRow("an IPv6 literal with a port") << "http://[::1]:8080/p" << "::1";
    QTest::newRow("an IDN host") << QStringLiteral("http://b\u00fccher.example/x") << "xn--bcher-kva.example";
    QTest::newRow("dot segments in the path") << "http://127.0.0.1:8083/a/./b/../c" << "127.0.0.1";
    QTest::newRow("dot segments after an empty one") << "http://127.0.0.1:8083/a//c/..?q=1" << "127.0.0.1";
    QTest::newRow("more dot-dots than segments") << "http://127.0.0.1:8083/../../x/." << "127.0.0.1";
}

// The request line and the Host field an http proxy gets are the ones curl
// sends for the same address (the proxy sees them as the server would).
void TstRivodeWebTools::fetchRequestFormAsCurlSendsIt()
{
    QFETCH(QString, url);
    QFETCH(QString, allowed);
    const QByteArray ok("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
    // One proxy for each client, so each requestForm() holds the request of its own. The proxies
    // answer themselves, and nothing has to listen on the ports named in the table.
    RawAnswerServer viaCurl(ok);
    RawAnswerServer viaUs(ok);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("curl is the oracle here");
    // Drops the path and leaves scheme, address and port, which is the form a proxy variable
    // takes.
    const auto proxyOf = [](const RawAnswerServer &server) { return QUrl(server.url()).adjusted(QUrl::RemovePath); };
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("http_proxy"), proxyOf(viaCurl).toString());
    process.setProcessEnvironment(environment);
    // -g: brackets and braces are the address's own, not curl's globs.
    process.start(curl, {QStringLiteral("-s"), QStringLiteral("-g"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                         QStringLiteral("--max-time"), QStringLiteral("20"), url});
    QVERIFY(process.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(process.exitCode(), 0);

    // The fetch runs in this process, so the same variables have to go from its own environment.
    // They are not put back and stay unset for the cases that follow.
    for (const char *name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY"})
        qunsetenv(name);
    qputenv("http_proxy", proxyOf(viaUs).toString().toUtf8());
    allowFetch({allowed});
    RivodeWebFetchTool tool;
    const ToolResult result = runTool(tool, Args{{QStringLiteral("url"), url}});
    // Comes before the checks, because a failing one returns at once and would leave the later
    // cases going through a proxy that no longer exists.
    qunsetenv("http_proxy");
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(viaUs.requestForm(), viaCurl.requestForm());
}

// A redirect naming two places is refused as Chromium refuses it (curl
// follows the first, so the page read would depend on the reader); the
// same place twice is one redirect.
void TstRivodeWebTools::fetchRefusesConflictingLocations()
{
    m_pages.setResponse("GET", QStringLiteral("/one"), htmlResponse(200, "<p>one</p>"));
    m_pages.setResponse("GET", QStringLiteral("/two"), htmlResponse(200, "<p>two</p>"));
    const QByteArray one = page("/one").toUtf8();
    // The status is an ordinary redirect and both targets are allowed and would answer, so the
    // conflict between the two fields is the reason left for refusing.
    RawAnswerServer split("HTTP/1.1 302 Found\r\nLocation: " + one + "\r\nLocation: " + page("/two").toUtf8()
                          + "\r\nContent-Length: 0\r\n\r\n");
    RivodeWebFetchTool tool;
    ToolResult result = runTool(tool, Args{{QStringLiteral("url"), split.url()}});
    QVERIFY(!result.ok);
    QCOMPARE(result.errorMessage, QStringLiteral("Fetch failed: The server's answer has conflicting Location headers."));
    // Refusing must happen before either place is visited, so neither /one nor /two may have been
    // requested.
    QCOMPARE(m_pages.requestCount(), 0);

    // The repeated field has the same value, so there is no doubt about the target and the page is
    // read as usual.
    RawAnswerServer twice("HTTP/1.1 302 Found\r\nLocation: " + one + "\r\nLocation: " + one
                          + "\r\nContent-Length: 0\r\n\r\n");
    result = runTool(tool, Args{{QStringLiteral("url"), twice.url()}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), QStringLiteral("one"));
}

void TstRivodeWebTools::searchProviders_data()
{
    QTest::addColumn<QString>("providerSetting");
    QTest::addColumn<QString>("provider");
    QTest::newRow("default DuckDuckGo") << "" << "ddg";
    // A name that is not known does not fail the search; it falls back to DuckDuckGo, the same as
    // an empty setting.
    QTest::newRow("unknown name selects DuckDuckGo") << "bing" << "ddg";
    QTest::newRow("Brave written with capitals and blanks") << " Brave " << "brave";
    QTest::newRow("SerpAPI") << "serpapi" << "serpapi";
}

void TstRivodeWebTools::searchProviders()
{
    QFETCH(QString, providerSetting);
    QFETCH(QString, provider);
    // Written straight into the store under its key, so the row's spelling with its blanks and
    // capitals is what the settings object has to interpret.
    m_settings->store()->setValue(QStringLiteral("network/webSearchProvider"), providerSetting);
    // The key holds a blank and a slash. It has to arrive unchanged both as a header value for
    // Brave and as a query value for SerpAPI.
    QVERIFY(m_settings->setWebSearchApiKey(QStringLiteral("key 1/2")));
    m_ddg.setResponse("POST", QStringLiteral("/html/"), htmlResponse(200, ddgPage(12)));
    QJsonArray braveItems;
    QJsonArray serpItems;
    for (int i = 1; i <= 10; ++i) {
        braveItems.append(QJsonObject{{QStringLiteral("title"), QStringLiteral("B%1").arg(i)},
                                      {QStringLiteral("url"), QStringLiteral("https://b/%1").arg(i)},
                                      {QStringLiteral("description"), QStringLiteral("d%1").arg(i)}});
        // The snippet is a number on purpose. The expectation at the end wants an empty string for
        // it, while the hit itself is kept.
        serpItems.append(QJsonObject{{QStringLiteral("title"), QStringLiteral("S%1").arg(i)},
                                     {QStringLiteral("link"), QStringLiteral("https://s/%1").arg(i)},
                                     {QStringLiteral("snippet"), 7}});
    }
    m_brave.setResponse("GET", QStringLiteral("/res/v1/web/search"),
                        StubHttpResponse::json(200, QJsonDocument(QJsonObject{{QStringLiteral("web"),
                            QJsonObject{{QStringLiteral("results"), braveItems}}}}).toJson()));
    m_serp.setResponse("GET", QStringLiteral("/search.json"),
                       StubHttpResponse::json(200, QJsonDocument(QJsonObject{{QStringLiteral("organic_results"),
                                                                              serpItems}}).toJson()));

    RivodeWebSearchTool tool(m_settings.get());
    const ToolResult result = runTool(tool, Args{{QStringLiteral("search_term"), QStringLiteral("  café & co ")},
                                                 {QStringLiteral("explanation"), QStringLiteral("why")}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("provider")).toString(), provider);
    QCOMPARE(result.data.value(QStringLiteral("search_term")).toString(), QStringLiteral("café & co"));
    QCOMPARE(result.data.value(QStringLiteral("explanation")).toString(), QStringLiteral("why"));
    const QJsonArray hits = result.data.value(QStringLiteral("results")).toArray();
    // Eight is the limit on hits, whatever the provider returned; count has to match the list as
    // it was cut.
    QCOMPARE(hits.size(), 8);
    QCOMPARE(result.data.value(QStringLiteral("count")).toInt(), 8);
    const QJsonObject first = hits.first().toObject();
    if (provider == QLatin1String("ddg")) {
        QCOMPARE(m_ddg.requestCount(), 1);
        const StubHttpRequest request = m_ddg.requests().constFirst();
        // A blank is sent as %20 and not as a plus sign, and the ampersand as %26. Left bare it
        // would end the value and start another field.
        QCOMPARE(request.body, QByteArray("q=caf%C3%A9%20%26%20co"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(request.header("User-Agent"), QByteArray("VorlexAgent/0.1"));
        // The bold tags inside the title are gone but "&amp;" stays as sent, and the same goes for
        // the address on the next line.
        QCOMPARE(first.value(QStringLiteral("title")).toString(), QStringLiteral("Hit 1 &amp; more"));
        QCOMPARE(first.value(QStringLiteral("url")).toString(), QStringLiteral("https://example.org/1?a=1&amp;b=2"));
        // The entry is missing here and not just empty, whereas a SerpAPI hit without a usable
        // snippet has an empty one.
        QVERIFY(!first.contains(QStringLiteral("snippet")));
        QCOMPARE(m_brave.requestCount() + m_serp.requestCount(), 0);
    } else if (provider == QLatin1String("brave")) {
        const StubHttpRequest request = m_brave.requests().constFirst();
        QCOMPARE(request.method, QByteArray("GET"));
        const QUrlQuery query(request.query);
        // The pairs are compared as a list after decoding, so their order counts too, and the
        // limit of 8 is already asked of the provider.
        QCOMPARE(query.queryItems(QUrl::FullyDecoded),
                 (QList<QPair<QString, QString>>{{"q", "café & co"}, {"count", "8"}}));
        QCOMPARE(request.header("X-Subscription-Token"), QByteArray("key 1/2"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(first, (QJsonObject{{"title", "B1"}, {"url", "https://b/1"}, {"snippet", "d1"}}));
    } else {
        const StubHttpRequest request = m_serp.requests().constFirst();
        const QUrlQuery query(request.query);
        QCOMPARE(query.queryItems(QUrl::FullyDecoded),
                 (QList<QPair<QString, QString>>{{"q", "café & co"}, {"api_key", "key 1/2"}, {"engine", "google"},
                                                 {"num", "8"}}));
        // SerpAPI names the address "link"; the result gives it as "url" so that hits look alike
        // for each provider.
        QCOMPARE(first, (QJsonObject{{"title", "S1"}, {"url", "https://s/1"}, {"snippet", ""}}));
    }
}

void TstRivodeWebTools::searchFailures_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("key");
    // A variant, since one row passes a number to see that it is not converted to text.
    QTest::addColumn<QVariant>("term");
    QTest::addColumn<bool>("enabled");
    // A status below zero stands for a provider that cannot be reached: the test then points its
    // host at a closed port and sets up no reply.
    QTest::addColumn<int>("replyStatus");
    QTest::addColumn<QByteArray>("replyBody");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("blank term") << "ddg" << "" << QVariant("   ") << true << 200 << QByteArray() << 400
                                << "invalid_input" << "search_term required";
    QTest::newRow("term not a string") << "ddg" << "" << QVariant(5) << true << 200 << QByteArray() << 400
                                       << "invalid_input" << "search_term required";
    QTest::newRow("switched off") << "ddg" << "" << QVariant("x") << false << 200 << QByteArray() << 403
                                  << "web_search_disabled" << "Web Search is disabled in Settings.";
    // Three blanks do not count as a key, so the search stops before a request with 400.
    QTest::newRow("SerpAPI with a key of blanks") << "serpapi" << "   " << QVariant("x") << true << 200 << QByteArray()
                                                  << 400 << "missing_api_key"
                                                  << "Set a Web Search API key in Settings \u2192 Network";
    // A good status is not enough: an empty body is no JSON and fails with the provider's status
    // in brackets. An array, further down, parses and merely holds no results, so it is a success
    // with zero hits.
    QTest::newRow("Brave 200 with an empty body") << "brave" << "k" << QVariant("x") << true << 200 << QByteArray()
                                                  << 502 << "search_failed" << "Search API failed (200)";
    QTest::newRow("Brave 429") << "brave" << "k" << QVariant("x") << true << 429 << QByteArray("{}") << 502
                               << "search_failed" << "Search API failed (429)";
    // No HTTP answer exists in this case, which the message shows as status 0.
    QTest::newRow("Brave unreachable") << "brave" << "k" << QVariant("x") << true << -1 << QByteArray() << 502
                                       << "search_failed" << "Search API failed (0)";
    QTest::newRow("DuckDuckGo 500") << "ddg" << "" << QVariant("x") << true << 500 << QByteArray("no") << 502
                                    << "search_failed" << "Search request failed (500)";
    QTest::newRow("DuckDuckGo unreachable") << "ddg" << "" << QVariant("x") << true << -1 << QByteArray() << 502
                                            << "search_failed" << "Search request failed (0)";
    QTest::newRow("Brave JSON array is no error") << "brave" << "k" << QVariant("x") << true << 200 << QByteArray("[]")
                                                  << 200 << "" << "";
    QTest::newRow("DuckDuckGo page without anchors") << "ddg" << "" << QVariant("x") << true << 200
                                                     << QByteArray("<p>none</p>") << 200 << "" << "";
}

void TstRivodeWebTools::searchFailures()
{
    QFETCH(QString, provider);
    QFETCH(QString, key);
    QFETCH(QVariant, term);
    QFETCH(bool, enabled);
    QFETCH(int, replyStatus);
    QFETCH(QByteArray, replyBody);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    m_settings->setWebSearchProvider(provider);
    QVERIFY(m_settings->setWebSearchApiKey(key));
    m_settings->setPreference(QStringLiteral("web_search_tool_enabled"), enabled);
    if (replyStatus < 0) {
        // The changed host lasts for this row; init writes the working one again before the next.
        m_settings->setWebSearchHost(provider, QStringLiteral("127.0.0.1:%1").arg(closedPort()));
    } else {
        StubHttpResponse reply = htmlResponse(replyStatus, replyBody);
        // Both providers used with a reply get the same one, which saves a switch on the provider.
        m_ddg.setResponse("POST", QStringLiteral("/html/"), reply);
        m_brave.setResponse("GET", QStringLiteral("/res/v1/web/search"), reply);
    }
    RivodeWebSearchTool tool(m_settings.get());
    const ToolResult result = runTool(tool, Args{{QStringLiteral("search_term"), QJsonValue::fromVariant(term)}});
    QCOMPARE(result.status, status);
    if (code.isEmpty()) {
        QVERIFY(result.ok);
        QCOMPARE(result.data.value(QStringLiteral("count")).toInt(), 0);
        // The list must be there and be empty, so a reader of the result need not deal with a
        // missing entry.
        QCOMPARE(result.data.value(QStringLiteral("results")).toArray(), QJsonArray());
        return;
    }
    QVERIFY(!result.ok);
    QCOMPARE(result.errorCode, code);
    QCOMPARE(result.errorMessage, message);
    if (status == 400 || status == 403)
        QCOMPARE(m_ddg.requestCount() + m_brave.requestCount() + m_serp.requestCount(), 0);
}

void TstRivodeWebTools::searchWaits_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("timeoutMessage");
    QTest::newRow("WebSearch deadline") << "WebSearch" << false << "Web search timed out";
    QTest::newRow("WebSearch cancelled mid-wait") << "WebSearch" << true << "";
    QTest::newRow("XSearch deadline") << "XSearch" << false << "X search timed out";
    QTest::newRow("XSearch cancelled mid-wait") << "XSearch" << true << "";
}

void TstRivodeWebTools::searchWaits()
{
    QFETCH(QString, tool);
    QFETCH(bool, cancel);
    QFETCH(QString, timeoutMessage);
    StubHttpResponse silent;
    silent.neverAnswer = true;
    // Both tools search through DuckDuckGo here, the provider that init selects, so one silent
    // answer serves for the two.
    m_ddg.setResponse("POST", QStringLiteral("/html/"), silent);
    auto token = std::make_shared<CancellationToken>();
    // Bound to the arrival of the request, so the cancel strikes during the wait. The rows without
    // it leave the token alone and end by the clock.
    if (cancel)
        connect(&m_ddg, &StubHttpServer::requestReceived, this, [token] { token->requestCancel(); },
                Qt::SingleShotConnection);
    RivodeWebSearchTool search(m_settings.get());
    XSearchTool xsearch(m_settings.get());
    // The two branches have different types, so the casts bring them to the shared interface
    // first.
    ITool &target = tool == QLatin1String("XSearch") ? static_cast<ITool &>(xsearch) : static_cast<ITool &>(search);
    // The arguments carry both names for the search text, search_term for one tool and query for
    // the other, so one object works for either.
    const Args args{{QStringLiteral("search_term"), QStringLiteral("x")}, {QStringLiteral("query"), QStringLiteral("x")}};
    QElapsedTimer clock;
    clock.start();
    // A cancelled call has no deadline, so the token alone can end it. The others have 300 ms
    // left, and the last check wants at least 900 ms: the wait has a lower bound that a near
    // deadline does not undercut.
    const ToolResult result = runTool(target, args, cancel ? 0 : QDateTime::currentMSecsSinceEpoch() + 300, token);
    if (cancel) {
        QCOMPARE(result.status, 499);
        QCOMPARE(result.errorCode, QStringLiteral("cancelled"));
        QVERIFY2(clock.elapsed() < 20000, "the cancel did not end the wait");
        return;
    }
    QCOMPARE(result.status, 504);
    QCOMPARE(result.errorCode, QStringLiteral("timeout"));
    QCOMPARE(result.errorMessage, timeoutMessage);
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
}

void TstRivodeWebTools::xSearchValidation_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("message");
    QJsonArray eleven;
    // Eleven entries, of which the first three are empty. The eight that remain would be within
    // the limit of ten, so the refusal below shows that empty entries are counted as well.
    for (int i = 0; i < 11; ++i)
        eleven.append(i < 3 ? QStringLiteral("") : QStringLiteral("h%1").arg(i));
    // Three things are wrong in this row, and the message shows which is tested first: the query,
    // before handles and dates. The next row does the same for the clash of the two lists against
    // their length.
    QTest::newRow("empty query wins over bad handles and dates")
        << Args{{"query", " "}, {"allowed_x_handles", eleven}, {"from_date", "soon"}} << "query is required";
    QTest::newRow("both handle lists, each of eleven")
        << Args{{"query", "q"}, {"allowed_x_handles", eleven}, {"excluded_x_handles", eleven}}
        << "Use allowed_x_handles or excluded_x_handles, not both.";
    QTest::newRow("eleven handles, some empty") << Args{{"query", "q"}, {"allowed_x_handles", eleven}}
                                                << "At most 10 X handles are allowed.";
    QTest::newRow("one-digit month") << Args{{"query", "q"}, {"from_date", "2024-1-05"}}
                                     << "from_date and to_date must use YYYY-MM-DD.";
    // The first line alone is a proper date. A pattern that may stop at a line end would accept
    // it, and the rest would slip into the search text.
    QTest::newRow("date with a trailing line break") << Args{{"query", "q"}, {"to_date", "2024-01-05\nx"}}
                                                     << "from_date and to_date must use YYYY-MM-DD.";
}

void TstRivodeWebTools::xSearchValidation()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, message);
    XSearchTool tool(m_settings.get());
    const ToolResult result = runTool(tool, args);
    QCOMPARE(result.status, 400);
    QCOMPARE(result.errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(result.errorMessage, message);
    // The checks come before the network, so none of these rows may lead to a request.
    QCOMPARE(m_ddg.requestCount(), 0);
}

void TstRivodeWebTools::xSearchQuery()
{
    m_settings->setWebSearchProvider(QStringLiteral("brave")); // plays no part
    m_ddg.setResponse("POST", QStringLiteral("/html/"), htmlResponse(200, ddgPage(3)));
    XSearchTool tool(m_settings.get());
    // The arguments mix good and odd values. Handles lose their blanks and a leading "@", while
    // the empty one and the number are dropped; a list that is not an array counts as not given
    // and so does not clash with the other. The closing date is trimmed.
    const ToolResult result = runTool(
        tool, Args{{"query", "  qt release "},
                   {"allowed_x_handles", QJsonArray{"@qtproject", "  ann ", "", 5}},
                   {"excluded_x_handles", "not-an-array"},
                   {"from_date", "2024-13-01"},
                   {"to_date", " 2024-12-31 "}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    // The date with month 13 is passed on, since the check covers the form of a date and not
    // whether it exists. The handles follow in the order given.
    const QString sent = QStringLiteral("qt release site:x.com OR site:twitter.com from:qtproject from:ann "
                                        "since:2024-13-01 until:2024-12-31");
    // The result keeps two texts apart: the query as the user meant it, trimmed, and the full
    // search term with the site, handle and date filters that was sent.
    QCOMPARE(result.data.value(QStringLiteral("query")).toString(), QStringLiteral("qt release"));
    QCOMPARE(result.data.value(QStringLiteral("search_term")).toString(), sent);
    QCOMPARE(result.data.value(QStringLiteral("from_date")).toString(), QStringLiteral("2024-13-01"));
    QCOMPARE(result.data.value(QStringLiteral("to_date")).toString(), QStringLiteral("2024-12-31"));
    QCOMPARE(result.data.value(QStringLiteral("count")).toInt(), 3);
    QCOMPARE(result.data.value(QStringLiteral("results")).toArray().size(), 3);
    QCOMPARE(result.data.value(QStringLiteral("note")).toString(),
             QStringLiteral("Results are web-indexed X/Twitter pages. Cite the returned URLs. This is not the official X API."));
    QCOMPARE(m_ddg.requestCount(), 1);
    // The expected body is encoded from the same string, so it checks that the search term in the
    // result is what really went out.
    QCOMPARE(m_ddg.requests().constFirst().body, QByteArrayLiteral("q=") + QUrl::toPercentEncoding(sent));
}

void TstRivodeWebTools::xSearchFailures()
{
    m_ddg.setResponse("POST", QStringLiteral("/html/"), htmlResponse(503, "busy"));
    XSearchTool tool(m_settings.get());
    ToolResult result = runTool(tool, Args{{"query", "q"}});
    // The provider's 503 appears in the message, while the result's own status is 502 as for the
    // other failed searches.
    QCOMPARE(result.status, 502);
    QCOMPARE(result.errorMessage, QStringLiteral("X search request failed (503)"));
    // The X search follows the switch of the web search, as it has none of its own in this check.
    // init turns it on again for later cases.
    m_settings->setPreference(QStringLiteral("web_search_tool_enabled"), false);
    result = runTool(tool, Args{{"query", "q"}});
    QCOMPARE(result.status, 403);
    QCOMPARE(result.errorCode, QStringLiteral("web_search_disabled"));
}

void TstRivodeWebTools::searchAnswerBounded_data()
{
    QTest::addColumn<QString>("provider");
    // Blanks after the head under a Content-Length of the whole, below 0
    // without end; 0 for a redirect to another port instead.
    QTest::addColumn<qint64>("fill");
    QTest::addColumn<QString>("message");
    const QString tooLarge = QStringLiteral("The server's answer is too large.");
    // The shift is done on a qint64 and gives 1,073,741,824 bytes. The length is announced up
    // front here, while the endless rows give the client no figure to judge by.
    QTest::newRow("Brave, 1 GiB under its Content-Length")
        << "brave" << (qint64(1) << 30) << QStringLiteral("Search API failed: ") + tooLarge;
    QTest::newRow("Brave, endless chunked answer") << "brave" << qint64(-1)
                                                   << QStringLiteral("Search API failed: ") + tooLarge;
    QTest::newRow("DuckDuckGo, endless chunked answer")
        << "ddg" << qint64(-1) << QStringLiteral("Search request failed: ") + tooLarge;
    // The column is compared as a beginning, so this text may stop before the address of the
    // refused target.
    QTest::newRow("Brave redirected to another port with its key") << "brave" << qint64(0)
                                                                   << QStringLiteral("Search API failed: Refused a redirect to ");
}

// A search answer is cut off past the cap as it arrives, so memory stays
// near the cap; the key never follows a redirect to another origin.
void TstRivodeWebTools::searchAnswerBounded()
{
    QFETCH(QString, provider);
    QFETCH(qint64, fill);
    QFETCH(QString, message);
    m_settings->setWebSearchProvider(provider);
    QVERIFY(m_settings->setWebSearchApiKey(QStringLiteral("search-key")));
    // The JSON opens a string and does not close it, so the blanks that follow belong to an
    // unfinished value and no complete document exists at any point.
    StubHttpResponse answer = htmlResponse(200, provider == QLatin1String("ddg") ? "<html>" : "{\"web\":{\"x\":\"");
    if (fill != 0) {
        answer.fillBytes = fill;
    } else {
        // A 307 asks the client to repeat the request unchanged, which would include its headers.
        // The other port makes the target a different origin.
        answer = htmlResponse(307, "moved");
        answer.headers.append({"Location", (m_serp.baseUrl() + QStringLiteral("/steal")).toUtf8()});
        // The target would answer with a valid, empty result. A followed redirect would then give
        // a success, and the status check below would fail.
        m_serp.setFallback(StubHttpResponse::json(200, R"({"web":{"results":[]}})"));
    }
    m_ddg.setResponse("POST", QStringLiteral("/html/"), answer);
    m_brave.setResponse("GET", QStringLiteral("/res/v1/web/search"), answer);
    // The resident size before the call is the base line, and resetting the peak makes the later
    // VmHWM reading cover this call and not the cases before it.
    const qint64 before = ProcessMemory::field("VmRSS");
    QVERIFY(before > 0);
    QVERIFY(ProcessMemory::resetPeak());
    RivodeWebSearchTool tool(m_settings.get());
    const ToolResult result = runTool(tool, Args{{QStringLiteral("search_term"), QStringLiteral("x")}});
    QCOMPARE(result.status, 502);
    QCOMPARE(result.errorCode, QStringLiteral("search_failed"));
    QVERIFY2(result.errorMessage.startsWith(message), qPrintable(result.errorMessage));
    const qint64 grown = ProcessMemory::field("VmHWM") - before;
    QVERIFY2(grown < ApiReply::kMaxAnswerBytes + 50 * 1024 * 1024, qPrintable(QString::number(grown)));
    // Comes before the plain count so that, if a request did get through, the report shows the key
    // that went with it. The count after it then asks for no request at all.
    for (const StubHttpRequest &request : m_serp.requests())
        QVERIFY2(!request.hasHeader("X-Subscription-Token"), request.header("X-Subscription-Token").constData());
    QCOMPARE(m_serp.requestCount(), 0);
}

VORLEX_TEST_MAIN(TstRivodeWebTools)
#include "tst_rivodewebtools.moc"
