/*
 * Serves oversized or broken packed answers from a local stub server and checks the exact failure
 * text that three clients report. A row names a client, an encoding and the wanted text; the test
 * body builds the answer, puts it at the path that client asks for, and then runs the client until
 * it fails. The server and the settings live for the whole run, so the answer is set again for
 * each row before its client starts.
 */
#include "core/account/apiclient.h"
#include "core/agent/agentv1modelprovider.h"
#include "core/mcp/mcpsseclient.h"
#include "core/settings/appsettings.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/zerobomb.h"

#include <QSignalSpy>
#include <QTest>

#include <zlib.h>

#include <optional>

// A gzip answer that unpacks far past what a client keeps ends at once,
// saying so in the client's own words, instead of a bare status, an empty
// cause or a wait for a time-out.
class TestCompressedAnswers final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void bombEndsAtOnce_data();
    void bombEndsAtOnce();

private:
    QString runClient(const QString &client);

    StubHttpServer m_server;
    std::unique_ptr<AppSettings> m_settings;
};

// Runs once, before the first row. The server has to listen before its base URL is handed to the
// settings.
void TestCompressedAnswers::initTestCase()
{
    QVERIFY(m_server.listen());
    m_settings = std::make_unique<AppSettings>();
    m_settings->setCustomApiBaseUrlEnabled(true);
    m_settings->setApiBaseUrl(m_server.baseUrl());
    QVERIFY(m_settings->setAccessToken(QStringLiteral("tok")));
}

// Returns the text the named client reports, read from a client built anew for the call. A name
// other than "account" or "model" takes the MCP path at the end. "no answer" matches none of the
// wanted messages, so a client that stays silent for 20 seconds fails its row.
QString TestCompressedAnswers::runClient(const QString &client)
{
    if (client == QLatin1String("account")) {
        ApiClient api(m_settings.get());
        QSignalSpy done(&api, &ApiClient::meFinished);
        api.fetchMe(QStringLiteral("tok"));
        // The spy's wait counts only signals emitted after it begins, so the answer has to arrive
        // through the event loop, not inside fetchMe.
        if (!done.wait(20000))
            return QStringLiteral("no answer");
        return done.first().first().value<AuthResult>().error;
    }
    if (client == QLatin1String("model")) {
        AgentV1ModelProvider provider(m_settings.get());
        std::optional<ModelResponse> answer;
        ModelRequest request;
        request.runId = QStringLiteral("run-bomb");
        request.model = QStringLiteral("m-one");
        request.messages = {{QStringLiteral("user"), QStringLiteral("hello"), {}, {}, {}}};
        provider.requestNext(request, [&answer](const ModelResponse &r) { answer = r; });
        if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 20000))
            return QStringLiteral("no answer");
        return answer->errorMessage;
    }
    // The result of start is dropped because the row compares the text that lastError holds
    // afterwards.
    McpServerConfig config;
    config.name = QStringLiteral("bomb");
    config.url = m_server.baseUrl() + QStringLiteral("/mcp");
    config.transport = QStringLiteral("http");
    McpSseClient mcp(config);
    (void)mcp.start(20000);
    return mcp.lastError();
}

namespace {

// Packs the data in a single deflate call. That works because the buffer has the size deflateBound
// gives, which is enough for Z_FINISH to complete in one go. An empty result means zlib could not
// be set up.
QByteArray gzipOf(const QByteArray &data)
{
    z_stream stream{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    (void)deflate(&stream, Z_FINISH);
    // Drops the uninitialised rest of the buffer, past what deflate wrote.
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// About 1 GB unpacked from 6 MB, in the row's encoding.
QByteArray bombIn(const QByteArray &encoding)
{
    // Deflate keeps the packed data and swaps the ten-byte gzip header for a two-byte zlib one.
    // The "compress" body is really gzip packed twice: its rows expect a refusal that names the
    // encoding.
    const QByteArray gzip = zeroBombBody(4'000'000);
    if (encoding == "deflate")
        return QByteArray("\x78\x01", 2) + gzip.mid(10);
    if (encoding == "gzip, gzip" || encoding == "compress")
        return gzipOf(gzip);
    return gzip;
}

} // namespace

void TestCompressedAnswers::bombEndsAtOnce_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QString>("message");
    const QString past = QStringLiteral("expands past 10 MiB when unpacked, or its packed data is damaged");
    const QString twice = QStringLiteral("came packed as \"gzip, gzip\", which is not unpacked");
    const QString unknown = QStringLiteral("came packed as \"compress\", which is not unpacked");
    for (const QString &problem : {past, twice, unknown}) {
        // An empty encoding here marks the problem that has several encodings. It gives three
        // encodings for three clients, nine rows; the other two problems give three rows each.
        const QByteArray encoding = problem == twice ? QByteArray("gzip, gzip")
            : problem == unknown                    ? QByteArray("compress")
                                                    : QByteArray();
        const QList<QByteArray> encodings = encoding.isEmpty() ? QList<QByteArray>{"gzip", "deflate", "damaged"}
                                                               : QList<QByteArray>{encoding};
        // "damaged" is no encoding but a mark that the test body turns into a gzip header over a
        // broken body. It shares its message with the real bombs, since that text names both
        // causes.
        for (const QByteArray &e : encodings) {
            const QByteArray name = e == "damaged" ? QByteArray("damaged gzip") : e;
            QTest::addRow("account answer, %s", name.constData())
                << QStringLiteral("account") << e << QStringLiteral("The server's answer %1; it was refused.").arg(problem);
            QTest::addRow("model stream, %s", name.constData())
                << QStringLiteral("model") << e
                << QStringLiteral("The model service's answer %1; the turn was ended").arg(problem);
            QTest::addRow("MCP answer, %s", name.constData())
                << QStringLiteral("mcp") << e << QStringLiteral("MCP SSE reply for initialize %1").arg(problem);
        }
    }
    // Qt leaves x-gzip packed, although it is gzip.
    const QString xgzip = QStringLiteral("came packed as \"x-gzip\", which is not unpacked");
    QTest::newRow("account answer, x-gzip")
        << QStringLiteral("account") << QByteArray("x-gzip") << QStringLiteral("The server's answer %1; it was refused.").arg(xgzip);
    QTest::newRow("model stream, x-gzip") << QStringLiteral("model") << QByteArray("x-gzip")
                                          << QStringLiteral("The model service's answer %1; the turn was ended").arg(xgzip);
}

void TestCompressedAnswers::bombEndsAtOnce()
{
    QFETCH(QString, client);
    QFETCH(QByteArray, encoding);
    QFETCH(QString, message);
    StubHttpResponse bomb;
    bomb.status = 200;
    bomb.contentType = client == QLatin1String("model") ? "application/connect+proto" : "application/json";
    // The damaged body is given its length, 10 header bytes, 1 block byte and 10 of text, because
    // the zero bytes in the header would otherwise end the literal.
    const bool damaged = encoding == "damaged";
    bomb.headers.append({QByteArray("Content-Encoding"), damaged ? QByteArray("gzip") : encoding});
    // A deflate block of the kind that does not exist, after a gzip header.
    bomb.body = damaged ? QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x07junk after", 21) : bombIn(encoding);
    m_server.setFallback(StubHttpResponse::json(200, ""));
    const QString path = client == QLatin1String("account") ? QStringLiteral("/api/v1/auth/me")
        : client == QLatin1String("model")                  ? QStringLiteral("/api/v1/agent.v1.AgentService/RunSSE")
                                                            : QStringLiteral("/mcp");
    m_server.setResponse(client == QLatin1String("account") ? "GET" : "POST", path, bomb);
    const QString failure = runClient(client);
    QCOMPARE(failure, message);
}

VORLEX_TEST_MAIN(TestCompressedAnswers)
#include "tst_compressedanswers.moc"
