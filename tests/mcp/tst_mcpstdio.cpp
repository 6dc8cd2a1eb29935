#include "core/mcp/mcpclient.h"
#include "tests/mcp/mcptestsupport.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QtTest/QtTest>

using McpTest::stdioStandin;
using McpTest::textOf;

class TestMcpStdio final : public QObject {
    Q_OBJECT
private slots:
    void referenceServer();
    void oddFramings_data();
    void oddFramings();
    void errorsDoNotFailTheStart();
    void failures_data();
    void failures();
    void restartContinuesIds();
    void largeResult();
    void startsWithStandardStreamsClosed_data();
    void startsWithStandardStreamsClosed();
};

void TestMcpStdio::referenceServer()
{
    QVERIFY2(QFileInfo(McpTest::everything()).isExecutable(), "run scripts/deps.sh to install the reference server");
    McpServerConfig config;
    config.name = QStringLiteral("everything");
    config.command = McpTest::everything();
    config.args = {QStringLiteral("stdio")};
    // The number is there to be left out: further down, get-env shows the string in the child's
    // environment and no text for the number.
    config.env = QJsonObject{{QStringLiteral("VORLEX_MCP_PROBE"), QStringLiteral("probe-value")},
                             {QStringLiteral("VORLEX_MCP_NUMBER"), 7}};
    McpClient client(config);
    QVERIFY2(client.start(30000), qPrintable(client.lastError()));
    QVERIFY(client.isReady());
    QVERIFY(!client.instructions().trimmed().isEmpty());
    QStringList names;
    for (const McpToolInfo &t : client.tools())
        names << t.name;
    QVERIFY(names.contains(QStringLiteral("echo")));
    QVERIFY(names.contains(QStringLiteral("get-env")));
    QVERIFY(!client.resources().isEmpty());

    const QJsonObject echo = client.callTool(QStringLiteral("echo"), {{QStringLiteral("message"), "hi ✓"}}, 30000);
    QVERIFY(echo.value(QStringLiteral("ok")).toBool());
    QVERIFY(textOf(echo).contains(QStringLiteral("hi ✓")));

    const QJsonObject env = client.callTool(QStringLiteral("get-env"), {}, 30000);
    // The tool sends the environment as JSON inside a text block, so that text needs a second
    // parse.
    const QJsonObject vars = QJsonDocument::fromJson(textOf(env).toUtf8()).object();
    QCOMPARE(vars.value(QStringLiteral("VORLEX_MCP_PROBE")).toString(), QStringLiteral("probe-value"));
    // A missing key reads as an empty string here; had the number been passed on as "7", this
    // would fail.
    QCOMPARE(vars.value(QStringLiteral("VORLEX_MCP_NUMBER")).toString(), QString());

    const QString uri = client.resources().first().uri;
    const QJsonObject read = client.readResource(uri, 30000);
    QVERIFY(read.value(QStringLiteral("ok")).toBool());
    QCOMPARE(read.value(QStringLiteral("uri")).toString(), uri);
    QVERIFY(!read.value(QStringLiteral("contents")).toArray().isEmpty());

    const QJsonObject missing = client.callTool(QStringLiteral("no-such-tool"), {}, 30000);
    // A server can refuse an unknown tool in two ways: with an error, which makes ok false, or
    // with a normal result flagged isError. Either one passes.
    QVERIFY(!missing.value(QStringLiteral("ok")).toBool() || missing.value("result").toObject().value("isError").toBool());
    client.stop();
    QVERIFY(!client.isReady());
    QCOMPARE(client.callTool(QStringLiteral("echo"), {}, 1000).value(QStringLiteral("error")).toString(),
             QStringLiteral("MCP process not running"));
}

void TestMcpStdio::oddFramings_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("lines with junk, CRLF, other ids, requests") << QStringLiteral("lines");
    QTest::newRow("content-length frames with odd headers") << QStringLiteral("headers");
    QTest::newRow("log line shaped like a header") << QStringLiteral("logline");
}

void TestMcpStdio::oddFramings()
{
    QFETCH(QString, mode);
    McpClient client(stdioStandin(QStringLiteral("s"), mode));
    QVERIFY2(client.start(10000), qPrintable(client.lastError()));
    // The expected values are the same for every row, because the framing must not change what the
    // client reads.
    QCOMPARE(client.instructions(), QStringLiteral("Use the stand-in wisely."));
    QCOMPARE(client.tools().size(), 2);
    QCOMPARE(client.tools().at(1).name, QStringLiteral("env"));
    QVERIFY(client.tools().at(1).inputSchema.isEmpty());
    QCOMPARE(client.resources().size(), 1);
    QVERIFY(client.lastError().isEmpty());

    const QJsonObject echo = client.callTool(QStringLiteral("echo"), {{QStringLiteral("a"), 1}}, 5000);
    QVERIFY(echo.value(QStringLiteral("ok")).toBool());
    // Qt's compact JSON has no space after the colon, so this compares the text as the server
    // formatted it.
    QCOMPARE(textOf(echo), QStringLiteral("{\"a\": 1}"));
    const QJsonObject bare = client.callTool(QStringLiteral("bare"), {}, 5000);
    QVERIFY(bare.value(QStringLiteral("ok")).toBool());
    // An empty result still counts as success; toObject() also gives an empty object if the key is
    // absent.
    QCOMPARE(bare.value(QStringLiteral("result")).toObject(), QJsonObject());

    const QJsonObject listed = client.listResources(5000);
    // The client held one resource after the start, and this listing returns two, so the answer is
    // not just the list it already had.
    QCOMPARE(listed.value(QStringLiteral("resources")).toArray().size(), 2);
    const QJsonObject read = client.readResource(QStringLiteral("mem://a"), 5000);
    QCOMPARE(read.value(QStringLiteral("contents")).toArray().size(), 1);
}

void TestMcpStdio::errorsDoNotFailTheStart()
{
    McpClient client(stdioStandin(QStringLiteral("s"), QStringLiteral("errors")));
    QVERIFY(client.start(10000));
    QVERIFY(client.tools().isEmpty());
    // A start that succeeded can still leave text here, so callers must judge by the return value
    // of start() and not by lastError().
    QCOMPARE(client.lastError(), QStringLiteral("Method not found"));
    const QJsonObject call = client.callTool(QStringLiteral("echo"), {}, 5000);
    QCOMPARE(call, (QJsonObject{{"ok", false}, {"error", "tool blew up"}}));
    const QJsonObject listed = client.listResources(5000);
    // When the server refuses the listing, the client answers from what it holds, marks that as
    // cached and passes the refusal on as a note.
    QVERIFY(listed.value(QStringLiteral("cached")).toBool());
    QCOMPARE(listed.value(QStringLiteral("note")).toString(), QStringLiteral("Method not found"));
}

void TestMcpStdio::failures_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("blank command") << QStringLiteral("   ") << QString() << QStringLiteral("MCP command empty") << 10000;
    // The \x01 escape ends before the s, which is no hex digit, so the path holds one control
    // character. The expected text is only the start of the message.
    QTest::newRow("missing program") << QStringLiteral("/nonexistent/mcp\x01server") << QString()
                                     << QStringLiteral("Failed to start MCP: ") << 10000;
    QTest::newRow("early exit") << QString() << QStringLiteral("exit")
                                << QStringLiteral("MCP process exited while waiting for message") << 10000;
    QTest::newRow("hang") << QString() << QStringLiteral("hang") << QStringLiteral("MCP read timeout") << 1500;
    QTest::newRow("auth error") << QString() << QStringLiteral("auth") << QStringLiteral("HTTP 401 Unauthorized") << 10000;
    QTest::newRow("line without end past the cap")
        << QString() << QStringLiteral("longline") << QStringLiteral("MCP message larger than 16 MiB") << 10000;
    QTest::newRow("frame announcing more than the cap")
        << QString() << QStringLiteral("hugeframe") << QStringLiteral("MCP message larger than 16 MiB") << 10000;
}

void TestMcpStdio::failures()
{
    QFETCH(QString, command);
    QFETCH(QString, mode);
    QFETCH(QString, error);
    // Only the hang waits out its time-out; the others end on their own, so
    // a busy machine gets the whole deadline.
    QFETCH(int, timeoutMs);
    McpServerConfig config = stdioStandin(QStringLiteral("s"), mode);
    if (!command.isNull()) {
        config.command = command;
        config.args.clear();
    }
    McpClient client(config);
    QVERIFY(!client.start(timeoutMs));
    QVERIFY(!client.isReady());
    QVERIFY2(client.lastError().startsWith(error), qPrintable(client.lastError()));
}

// Starts one client twice with no stop() between, then makes a call: the second start must succeed
// and leave a connection on which replies still find their requests.
void TestMcpStdio::restartContinuesIds()
{
    McpClient client(stdioStandin(QStringLiteral("s"), QStringLiteral("lines")));
    QVERIFY(client.start(10000));
    QVERIFY(client.start(10000));
    QVERIFY(client.callTool(QStringLiteral("echo"), {}, 5000).value(QStringLiteral("ok")).toBool());
}

void TestMcpStdio::largeResult()
{
    McpClient client(stdioStandin(QStringLiteral("s"), QStringLiteral("lines")));
    QVERIFY(client.start(10000));
    // 8 * 1024 * 1024 is 8388608, half of the 16 MiB at which failures() expects a message to be
    // refused.
    const int size = 8 * 1024 * 1024;
    const QJsonObject big = client.callTool(QStringLiteral("big"), {{QStringLiteral("size"), size}}, 30000);
    QVERIFY(big.value(QStringLiteral("ok")).toBool());
    QCOMPARE(textOf(big).size(), size);
}

void TestMcpStdio::startsWithStandardStreamsClosed_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdin closed") << QList<int>{0};
    QTest::newRow("stdout and stderr closed") << QList<int>{1, 2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A process lacking some of its standard streams: the server gets the
// requests, and no pipe to it sits where this process's own output goes (a
// warning would land in the server's request stream).
void TestMcpStdio::startsWithStandardStreamsClosed()
{
    QFETCH(QList<int>, closed);
    auto client = std::make_unique<McpClient>(stdioStandin(QStringLiteral("s"), QStringLiteral("lines")));
    // Results are collected here and verified after the block, since a failing check prints its
    // message and returns, and the output streams may be closed inside the block.
    bool started = false;
    QString error;
    QString instructions;
    QStringList pipesKept;
    {
        // POSIX gives a new descriptor the lowest free number, so with 1 closed, a pipe opened by
        // start() could become descriptor 1.
        ClosedStandardStreams streams(closed);
        started = client->start(10000);
        error = client->lastError();
        instructions = client->instructions();
        for (const int fd : streams.putBackFree()) {
            const QString link = ClosedStandardStreams::targetOf(fd);
            // On Linux the link of a pipe's descriptor reads like "pipe:[1234]", which tells it
            // from a file or terminal.
            if (link.contains(QLatin1String("pipe:")))
                pipesKept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        // Destroying the client here makes its shutdown run before the streams object goes out of
        // scope; that is why it lives in a unique_ptr.
        client.reset();
    }
    QVERIFY2(started, qPrintable(error));
    QCOMPARE(instructions, QStringLiteral("Use the stand-in wisely."));
    QVERIFY2(pipesKept.isEmpty(), qPrintable(pipesKept.join(QLatin1String(", "))));
}

VORLEX_TEST_MAIN(TestMcpStdio)
#include "tst_mcpstdio.moc"
