/*
 * Runs the grep and file searches against a stub HTTP server on the loopback address and checks
 * both the request sent and the outcome read from the answer. initTestCase() points the workspace
 * service at the server with a token, and each test then sets up an answer before it starts a
 * search. The search runs on a pool thread while the test thread waits and keeps handling events.
 * A failed answer must come back as an outcome with a code and a message.
 */
#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QtConcurrent>

namespace {
// Plain ASCII, so the copy given to the service as a QString and the bytes compared in the handler
// are the same.
const QByteArray kToken = "remote-search-token";
}

// A remote workspace walks nothing locally: both searches go to the host.
class TestSearchRemote : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void forwardsGrepWithToken();
    void answerWithoutCountCountsMatches();
    void failures_data();
    void failures();

private:
    void runFind(const WorkspaceFileQuery &query, WorkspaceSearchOutcome &outcome);

    StubHttpServer m_server;
    // Declared before the service that takes its address, so it is built first and destroyed last.
    EventBus m_bus;
    WorkspaceService m_service{&m_bus};
    // Filled by the grep handler and read only after the search has finished.
    QByteArray m_lastBody;
};

void TestSearchRemote::initTestCase()
{
    QVERIFY(m_server.listen());
    m_service.setTunneledApiEndpoint(QStringLiteral("127.0.0.1"), m_server.port(), QString::fromLatin1(kToken));
}

// The outcome goes out through a reference because the QTRY macro leaves the function with a plain
// return, which needs a void function. That return ends only this helper, so callers have to check
// currentTestFailed() themselves.
void TestSearchRemote::runFind(const WorkspaceFileQuery &query, WorkspaceSearchOutcome &outcome)
{
    WorkspaceSearch search(&m_service);
    // The lambda copies the search and the query, so a worker still running after a timed-out wait
    // does not refer to locals that are gone.
    QFuture<WorkspaceSearchOutcome> future = QtConcurrent::run([search, query] { return search.findFiles(query, {}); });
    // The wait handles this thread's events, which a server living here needs in order to answer.
    // The 40 s must stay longer than the search's own time-out, or the row with no answer would
    // fail here instead of giving an outcome.
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 40000);
    outcome = future.result();
}

void TestSearchRemote::forwardsGrepWithToken()
{
    m_server.setHandler("POST", QStringLiteral("/v1/search/grep"), [this](const StubHttpRequest &request) {
        // A missing or wrong token gets a 401, so the check for ok further down also proves that
        // the token was sent.
        if (request.header("authorization") != "Bearer " + kToken)
            return StubHttpResponse::json(401, R"({"error":"token_required","message":"no"})");
        m_lastBody = request.body;
        return StubHttpResponse::json(
            200, R"({"ok":true,"count":1,"files_scanned":4,"truncated":true,"matches":[{"path":"a/b.cpp","name":"b.cpp","type":"file","line":7,"snippet":"x"}]})");
    });
    WorkspaceGrepQuery query;
    query.query = QStringLiteral("needle");
    query.path = QStringLiteral("src");
    // Larger than 32 bits can hold (4,294,967,295 at most), so a narrowing on the way into the
    // JSON would show up in the comparison below.
    query.max_file_bytes = 5'000'000'000LL;
    WorkspaceSearch search(&m_service);
    QFuture<WorkspaceSearchOutcome> future = QtConcurrent::run([search, query] { return search.grep(query, {}); });
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 40000);
    const WorkspaceSearchOutcome outcome = future.result();
    QVERIFY2(outcome.ok, qPrintable(outcome.error_code));
    QCOMPARE(outcome.count, 1);
    QCOMPARE(outcome.files_scanned, 4);
    QVERIFY(outcome.truncated);
    // value(0) gives a default match when the list is empty, so an empty result fails the
    // comparison instead of stopping the program.
    QCOMPARE(outcome.matches.value(0).path, QStringLiteral("a/b.cpp"));
    QCOMPARE(outcome.matches.value(0).line, 7);
    const QJsonObject body = QJsonDocument::fromJson(m_lastBody).object();
    QCOMPARE(body.value(QStringLiteral("query")).toString(), QStringLiteral("needle"));
    QCOMPARE(body.value(QStringLiteral("path")).toString(), QStringLiteral("src"));
    QCOMPARE(body.value(QStringLiteral("max_file_bytes")).toInteger(), 5'000'000'000LL);
    // The query above leaves this field unset; 200 is the default and must be sent all the same.
    QCOMPARE(body.value(QStringLiteral("max_results")).toInt(), 200);
}

void TestSearchRemote::answerWithoutCountCountsMatches()
{
    // The body has neither "ok" nor "count": a 200 without "ok" still counts as success, and the
    // count of 2 comes from the length of the matches.
    m_server.enqueueResponse("POST", QStringLiteral("/v1/search/files"),
                             StubHttpResponse::json(200, R"({"matches":[{"path":"a"},{"path":"b"}]})"));
    WorkspaceSearchOutcome outcome;
    runFind({QStringLiteral("*"), QString(), 5}, outcome);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(outcome.ok);
    QCOMPARE(outcome.count, 2);
}

void TestSearchRemote::failures_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("code");
    QTest::newRow("token rejected") << 0 << "token_required";
    QTest::newRow("server error without a body") << 1 << "request_failed";
    QTest::newRow("host says not ok without a code") << 2 << "search_failed";
    // An empty code means that the exact one is left open; failures() then asks only that some
    // code and message are present.
    QTest::newRow("connection dropped") << 3 << "";
    QTest::newRow("no answer within the time-out") << 4 << "";
}

void TestSearchRemote::failures()
{
    QFETCH(int, kind);
    QFETCH(QString, code);
    StubHttpResponse response;
    switch (kind) {
    case 0:
        // The body names no error, so token_required has to come from the status 401 alone.
        response = StubHttpResponse::json(401, "{}");
        break;
    case 1:
        response = StubHttpResponse::json(500, "");
        response.contentType = "text/plain";
        break;
    case 2:
        // The HTTP status is a success here, so the failure must be read from "ok" in the body.
        response = StubHttpResponse::json(200, R"({"ok":false,"error_message":"boom"})");
        break;
    case 3:
        response.dropConnection = true;
        break;
    default:
        response.neverAnswer = true;
        break;
    }
    m_server.enqueueResponse("POST", QStringLiteral("/v1/search/files"), response);
    WorkspaceSearchOutcome outcome;
    runFind({QStringLiteral("*"), QString(), 5}, outcome);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!outcome.ok);
    QVERIFY(!outcome.error_code.isEmpty());
    QVERIFY(!outcome.error_message.isEmpty());
    if (!code.isEmpty())
        QCOMPARE(outcome.error_code, code);
}

VORLEX_TEST_MAIN(TestSearchRemote)
#include "tst_searchremote.moc"
