/*
 * Runs two LspManager objects in one process, a client and a host, joined by a stub HTTP server. A
 * call on the client becomes a request to a route, the route calls the host manager, and the JSON
 * reply feeds the client's status, diagnostics or callback. Most tests build a Remote, call
 * start() and then set the endpoint, which begins the traffic. Both sides share one thread there,
 * so results are awaited with the QTRY macros, which keep the event loop running. The apply-edit
 * test blocks its caller and therefore puts the server on a second thread.
 */
#include "core/lsp/lspmanager.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"
#include "lspstubbin.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

// Remote mode: a workbench's manager drives the language servers of an agent
// host through a stand-in of the host's local API on 127.0.0.1, which answers
// from a second manager with stand-in servers.

namespace {

// An upper bound, not a delay: the QTRY macros go on as soon as the condition holds, so a larger
// value slows only failing tests.
constexpr int kWaitMs = 20000;
const QByteArray kToken = "host-token";

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Nests code and message in an object under "error". The apply-edit route below differs: it puts a
// plain string under the same key.
StubHttpResponse error(int status, const char *code, const char *message)
{
    return StubHttpResponse::json(
        status, compact({{"error", QJsonObject{{"code", code}, {"message", message}, {"request_id", "r"}}}}));
}

// The host's five routes, token checked.
void serveHost(StubHttpServer &server, LspManager &host)
{
    // Wraps a route with the token check and the body parsing. The inner lambda copies the route,
    // because it is called long after serveHost() has returned. A body that is missing or is not a
    // JSON object reaches the route as an empty object, which is why the GET route can share this
    // wrapper.
    auto guarded = [](std::function<StubHttpResponse(const QJsonObject &)> route) {
        return [route](const StubHttpRequest &request) {
            // Either header is enough; a request is refused only when both fail to match.
            if (request.header("authorization") != "Bearer " + kToken && request.header("x-vorlex-token") != kToken)
                return error(401, "token_required", "Connection token required.");
            return route(QJsonDocument::fromJson(request.body).object());
        };
    };
    server.setHandler("GET", "/v1/lsp/snapshot",
                      guarded([&host](const QJsonObject &) { return StubHttpResponse::json(200, compact(host.snapshotJson())); }));
    // Answers with the snapshot taken right after the restart, without waiting for the servers, so
    // readiness may show only in a later snapshot.
    server.setHandler("POST", "/v1/lsp/ensure", guarded([&host](const QJsonObject &) {
                          host.restartForWorkspace();
                          return StubHttpResponse::json(200, compact(host.snapshotJson()));
                      }));
    server.setHandler("POST", "/v1/lsp/sync", guarded([&host](const QJsonObject &body) {
                          const QString op = body.value("op").toString();
                          const QString path = body.value("path").toString();
                          const QString text = body.value("text").toString();
                          // Checked before the op, so a blank path with an unknown op reports the
                          // path. Trimming serves this test alone; the host gets the path as it
                          // was sent.
                          if (path.trimmed().isEmpty())
                              return error(400, "invalid_input", "path is required");
                          // Only "open" reads the truncated flag, which counts as false when
                          // absent.
                          if (op == "open")
                              host.documentOpened(path, text, body.value("truncated").toBool());
                          else if (op == "change")
                              host.documentChanged(path, text);
                          else if (op == "save")
                              host.documentSaved(path, text);
                          else if (op == "close")
                              host.documentClosed(path);
                          else
                              return error(400, "invalid_input", "Unknown sync op");
                          return StubHttpResponse::json(200, "{\"ok\":true}");
                      }));
    server.setHandler("POST", "/v1/lsp/request", guarded([&host](const QJsonObject &body) {
                          // A missing timeout gives 15000, 100 is raised to 1000 and 60000 is cut
                          // to 30000.
                          const int timeout = qBound(1000, body.value("timeout_ms").toInt(15000), 30000);
                          // A failed or timed-out LSP request still travels as HTTP 200; the
                          // failure is told by "ok" in the body.
                          return StubHttpResponse::json(200, compact(host.invokeRequestJson(body, timeout)));
                      }));
    server.setHandler("POST", "/v1/lsp/apply-edit", guarded([&host](const QJsonObject &body) {
                          int files = 0;
                          QString message;
                          const bool ok = host.applyWorkspaceEditPublic(body.value("edit").toObject(), &files, &message);
                          // The outcome is sent twice, as the status and as "ok", so that a caller
                          // may go by either.
                          return StubHttpResponse::json(
                              ok ? 200 : 400,
                              compact({{"ok", ok}, {"files_changed", files}, {"error", message}}));
                      }));
}

// Member order matters, since destruction runs in reverse: the server goes first with its handlers
// that hold a reference to the host manager, then the two managers, and last the workspaces the
// managers were given pointers to.
struct Remote {
    StubServers stubs;
    WorkspaceService hostWorkspace{nullptr};
    WorkspaceService workspace{nullptr};
    std::unique_ptr<LspManager> host;
    std::unique_ptr<LspManager> client;
    // Created with the fixture and held by pointer so that a test can destroy it midway. After
    // such a reset, requests() must not be called.
    std::unique_ptr<StubHttpServer> server = std::make_unique<StubHttpServer>();

    void start()
    {
        stubs.install("clangd", "clangd");
        // Both workspaces open the same root, so a path such as root/a.cpp names the same file for
        // client and host.
        QVERIFY(hostWorkspace.open(stubs.root()).ok);
        QVERIFY(workspace.open(stubs.root()).ok);
        host = std::make_unique<LspManager>(&hostWorkspace);
        // Switched off on both managers, so the restarts in a test are those it asks for, through
        // the ensure route or by calling restartForWorkspace().
        host->setRestartOnWorkspaceChange(false);
        client = std::make_unique<LspManager>(&workspace);
        client->setRestartOnWorkspaceChange(false);
        QVERIFY(server->listen());
        serveHost(*server, *host);
    }
    // Matches the path exactly, ignores the HTTP method and keeps the server's order, so first()
    // and last() can be used on the result.
    [[nodiscard]] QList<StubHttpRequest> requests(const QString &path) const
    {
        QList<StubHttpRequest> out;
        for (const StubHttpRequest &r : server->requests()) {
            if (r.path == path)
                out.append(r);
        }
        return out;
    }
};

} // namespace

// Qt Test runs init() and cleanup() around every test and every data row, and pairs
// endpoint_data() with endpoint() by name.
class TestLspRemote : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void endpoint_data();
    void endpoint();
    void remoteWorkspace();
    void remoteApplyEdit();
    void rejectedToken();
    void droppedLink();
    void pollEndingAfterClear();
    void remoteCapZero();
    void hostFunctions();

private:
    std::unique_ptr<AppSettings> m_settings;
};

// The file is removed before AppSettings is built, so that a preference such as the zero cap in
// remoteCapZero() cannot carry over into the next test.
void TestLspRemote::init()
{
    QFile::remove(TestEnv::settingsIni());
    m_settings = std::make_unique<AppSettings>();
}

void TestLspRemote::cleanup()
{
    m_settings.reset();
}

void TestLspRemote::endpoint_data()
{
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("remote");
    // The casts are needed: Qt Test compares the type of each value with its column, and a plain
    // int would not match quint16.
    QTest::newRow("token without a port") << quint16(0) << "t" << false;
    QTest::newRow("port without a token") << quint16(9) << "" << false;
    QTest::newRow("both") << quint16(9) << "t" << true;
}

void TestLspRemote::endpoint()
{
    QFETCH(quint16, port);
    QFETCH(QString, token);
    QFETCH(bool, remote);
    LspManager manager(nullptr);
    // The blank host name is the same in every row, so the "both" row also shows that it does not
    // prevent an endpoint.
    manager.setRemoteEndpoint("  ", port, token);
    QCOMPARE(manager.hasRemoteEndpoint(), remote);
    manager.clearRemoteEndpoint();
    QVERIFY(!manager.hasRemoteEndpoint());
    // Without an endpoint a post answers at once and sends nothing.
    QJsonObject reply{{"ok", true}};
    // The reply starts as ok=true and no event loop runs before the comparison, so the check
    // passes only if the callback ran inside the call.
    manager.remotePostAsync("/v1/lsp/ensure", {}, 100, [&](const QJsonObject &r) { reply = r; });
    QCOMPARE(reply, (QJsonObject{{"ok", false}}));
    // The blocking form reports the lack of an endpoint differently, with an empty object and no
    // "ok" key.
    QCOMPARE(manager.remotePost("/v1/lsp/apply-edit", {}, 100), QJsonObject());
}

void TestLspRemote::remoteWorkspace()
{
    Remote r;
    r.start();
    const QString cpp = r.stubs.root() + "/a.cpp";
    writeFile(cpp, "int a;\n");
    // Opened while no endpoint is set, so the host can learn of the document only from what
    // setRemoteEndpoint() starts.
    r.client->documentOpened(cpp, "int a;\n");
    r.client->setRemoteEndpoint("  ", r.server->port(), QString::fromLatin1(kToken));
    // Read before the event loop runs again, so this is the status set within setRemoteEndpoint()
    // itself.
    QCOMPARE(r.client->statusText(), QStringLiteral("Connecting to host language servers…"));
    QTRY_VERIFY2_WITH_TIMEOUT(r.client->hasReadyClientForPath("x.cpp"), qPrintable(r.client->statusText() + " / " + r.host->statusText()), kWaitMs);
    // The names need not exist as files: with clangd as the one ready server, .cpp is covered
    // while .py and .txt are not.
    QVERIFY(!r.client->hasReadyClientForPath("x.py"));
    QVERIFY(!r.client->hasReadyClientForPath("x.txt"));
    QCOMPARE(r.client->statusText(), QStringLiteral("LSP ready: clangd"));

    // The open document went to the host again, and its diagnostics came back.
    QTRY_VERIFY_WITH_TIMEOUT(r.host->isDocumentOpen(cpp), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(r.client->diagnosticsFor(cpp).size(), 1, kWaitMs);
    QCOMPARE(r.client->diagnosticsFor(cpp).first().message, QStringLiteral("clangd sees v1"));

    LspHoverInfo hover;
    r.client->requestHover(cpp, 3, 5, [&](const LspHoverInfo &h) { hover = h; });
    QTRY_VERIFY_WITH_TIMEOUT(hover.valid, kWaitMs);
    QCOMPARE(hover.contents, QStringLiteral("clangd hover 2:4"));
    QList<LspLocation> locations;
    r.client->requestReferences(cpp, 2, 1, [&](const QList<LspLocation> &l) { locations = l; });
    QTRY_COMPARE_WITH_TIMEOUT(locations.size(), 1, kWaitMs);
    QCOMPARE(locations.first().line, 2);
    QList<LspDocumentSymbol> symbols;
    r.client->requestDocumentSymbols(cpp, [&](const QList<LspDocumentSymbol> &s) { symbols = s; });
    QTRY_COMPARE_WITH_TIMEOUT(symbols.size(), 1, kWaitMs);
    QList<LspWorkspaceSymbol> found;
    r.client->requestWorkspaceSymbols("q", [&](const QList<LspWorkspaceSymbol> &s) { found = s; });
    QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, kWaitMs);
    QCOMPARE(found.first().name, QStringLiteral("clangd:q"));
    // A path outside the opened root is kept whole in relativePath.
    QCOMPARE(found.first().relativePath, QStringLiteral("/nowhere/x"));
    QCOMPARE(found.first().line, 3);
    QCOMPARE(found.first().column, 1);
    // No remote form: empty at once.
    bool empty = false;
    // The flag starts as false, so it proves both that the callback ran before the call returned
    // and that the list was empty.
    r.client->requestCompletion(cpp, 1, 1, [&](const QList<LspCompletionItem> &l) { empty = l.isEmpty(); });
    QVERIFY(empty);

    // Sync bodies: a change, and a close without text.
    r.client->documentChanged(cpp, "int b;\n");
    QTRY_COMPARE_WITH_TIMEOUT(r.host->diagnosticsFor(cpp).size(), 1, kWaitMs);
    r.client->documentClosed(cpp);
    // Waiting for the host to see the close also ensures that the close request is recorded before
    // syncs.last() is read.
    QTRY_VERIFY_WITH_TIMEOUT(!r.host->isDocumentOpen(cpp), kWaitMs);
    const QList<StubHttpRequest> syncs = r.requests("/v1/lsp/sync");
    QJsonObject closeBody = QJsonDocument::fromJson(syncs.last().body).object();
    QCOMPARE(closeBody, (QJsonObject{{"op", "close"}, {"path", cpp}}));
    // The first sync body carries the text that was opened before there was an endpoint.
    QCOMPARE(QJsonDocument::fromJson(syncs.first().body).object().value("text").toString(), QStringLiteral("int a;\n"));

}

void TestLspRemote::remoteApplyEdit()
{
    // The application blocks its caller, so this stand-in host answers from
    // a thread of its own.
    auto *server = new StubHttpServer;
    // The three queued answers serve the three applyWorkspaceEdit() calls below in order. This one
    // has no "ok" key, so status 200 is enough for success.
    server->enqueueResponse("POST", "/v1/lsp/apply-edit", StubHttpResponse::json(200, "{\"files_changed\":2}"));
    server->enqueueResponse("POST", "/v1/lsp/apply-edit",
                            StubHttpResponse::json(400, "{\"ok\":false,\"files_changed\":0,\"error\":\"refused\"}"));
    StubHttpResponse drop;
    drop.dropConnection = true;
    server->enqueueResponse("POST", "/v1/lsp/apply-edit", drop);
    QThread thread;
    // From here on the server is used only through invokeMethod(), inside its own thread.
    server->moveToThread(&thread);
    thread.start();
    quint16 port = 0;
    // The blocking call returns after the lambda has finished, so port can be captured by
    // reference and read on the next line. Port 0 stands for a failed listen.
    QMetaObject::invokeMethod(
        server, [&] { port = server->listen() ? server->port() : 0; }, Qt::BlockingQueuedConnection);
    QVERIFY(port != 0);

    LspManager client(nullptr);
    client.setRemoteEndpoint("127.0.0.1", port, QString::fromLatin1(kToken));
    QSignalSpy mutated(&client, &LspManager::filesMutated);
    const QJsonObject edit{{"changes", QJsonObject{{"file:///w/a.cpp", QJsonArray{}}}}};
    int files = 0;
    QString message;
    QVERIFY2(client.applyWorkspaceEdit(edit, &files, &message), qPrintable(message));
    QCOMPARE(files, 2);
    // The two files changed on the host's side, and the client does not announce them through
    // filesMutated.
    QCOMPARE(mutated.size(), 0);
    QVERIFY(!client.applyWorkspaceEdit(edit, &files, &message));
    // The message is built from the HTTP status; the "refused" in the body is not shown.
    QCOMPARE(message, QStringLiteral("Local API request failed (HTTP 400)."));
    QVERIFY(!client.applyWorkspaceEdit(edit, &files, &message));
    QVERIFY(!message.isEmpty());

    // The success polls the snapshot at once; the body carried the edit.
    QList<StubHttpRequest> requests;
    // The lambda is called again on each try and fetches a new copy of the request list from the
    // server's thread.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QMetaObject::invokeMethod(
                server, [&] { requests = server->requests(); }, Qt::BlockingQueuedConnection);
            for (const StubHttpRequest &r : std::as_const(requests)) {
                if (r.path == "/v1/lsp/snapshot")
                    return true;
            }
            return false;
        }(),
        kWaitMs);
    QCOMPARE(QJsonDocument::fromJson(requests.first().body).object(), (QJsonObject{{"edit", edit}}));
    client.clearRemoteEndpoint();
    // The server is deleted in the thread it lives in, while that thread's event loop still runs.
    // Only then may the thread quit, and it must have ended before the QThread object is
    // destroyed.
    QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    thread.quit();
    QVERIFY(thread.wait(kWaitMs));
}

void TestLspRemote::rejectedToken()
{
    Remote r;
    r.start();
    r.client->setRemoteEndpoint("127.0.0.1", r.server->port(), "wrong");
    // This is the client's own wording for a 401, not the message sent by the route.
    QTRY_COMPARE_WITH_TIMEOUT(r.client->statusText(), QStringLiteral("Host connection token was rejected."), kWaitMs);
    QVERIFY(!r.client->hasAnyReadyClient());
    // A refused request is the empty answer.
    bool done = false;
    // An empty list alone would not show that the callback ran, hence the flag. A failing QVERIFY
    // leaves only the lambda, so done stays false and the wait below fails too.
    r.client->requestDefinition(r.stubs.root() + "/a.cpp", 1, 1, [&](const QList<LspLocation> &l) {
        QVERIFY(l.isEmpty());
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWaitMs);
}

void TestLspRemote::droppedLink()
{
    Remote r;
    r.start();
    r.client->setRemoteEndpoint("127.0.0.1", r.server->port(), QString::fromLatin1(kToken));
    QTRY_VERIFY_WITH_TIMEOUT(r.client->hasReadyClientForPath("x.cpp"), kWaitMs);
    // Destroying the server closes its port, so the client's next request finds nobody. The wait
    // above made sure there was a ready state to keep.
    r.server.reset();
    QTRY_COMPARE_WITH_TIMEOUT(r.client->statusText(), QStringLiteral("Could not reach forwarded Local API."), kWaitMs);
    // What the host said last stays.
    QVERIFY(r.client->hasReadyClientForPath("x.cpp"));
}

void TestLspRemote::pollEndingAfterClear()
{
    Remote r;
    r.start();
    // Were this snapshot applied, it would change both the status and the ready servers, so each
    // is checked below.
    StubHttpResponse late = StubHttpResponse::json(200, "{\"status\":\"late\",\"servers\":[\"clangd\"]}");
    // The delay leaves time to clear the endpoint while the poll is unanswered; the 2500 ms wait
    // below outlasts it.
    late.delayMs = 800;
    r.server->setHandler("GET", "/v1/lsp/snapshot", [late](const StubHttpRequest &) { return late; });
    r.client->setRemoteEndpoint("127.0.0.1", r.server->port(), QString::fromLatin1(kToken));
    // One recorded request means the poll is under way and its answer still held back.
    QTRY_COMPARE_WITH_TIMEOUT(r.requests("/v1/lsp/snapshot").size(), 1, kWaitMs);
    r.client->clearRemoteEndpoint();
    // A passing run waits the full 2500 ms, since the point is that the status never turns up.
    QVERIFY(!QTest::qWaitFor([&] { return r.client->statusText() == QLatin1String("late"); }, 2500));
    QVERIFY(!r.client->hasAnyReadyClient());
    // The count is still one, so clearing the endpoint also ended the polling.
    QCOMPARE(r.requests("/v1/lsp/snapshot").size(), 1);
}

void TestLspRemote::remoteCapZero()
{
    Remote r;
    r.start();
    // Has to come before setRemoteEndpoint(), whose effect on the status is checked right after
    // the call.
    m_settings->setPreference("max_remote_lsp_workspaces", 0);
    r.client->setRemoteEndpoint("127.0.0.1", r.server->port(), QString::fromLatin1(kToken));
    QCOMPARE(r.client->statusText(), QStringLiteral("Remote language servers are disabled (workspace cap is 0)."));
    // Counts requests to every path, so not even a snapshot poll may go out.
    QVERIFY(!QTest::qWaitFor([&] { return r.server->requestCount() > 0; }, 500));
}

void TestLspRemote::hostFunctions()
{
    Remote r;
    r.start();
    r.host->restartForWorkspace();
    QTRY_VERIFY_WITH_TIMEOUT(r.host->hasReadyClientForPath("a.cpp"), kWaitMs);
    const QString cpp = r.stubs.root() + "/a.cpp";

    // Not open: answered at once, as a failure that says why (no server was asked).
    QElapsedTimer clock;
    clock.start();
    // The allowed wait is 30000 ms but the clock must stay under 10000, which tells a prompt
    // refusal from a timeout.
    QJsonObject reply = r.host->invokeRequestJson({{"method", "hover"}, {"path", cpp}}, 30000);
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    QVERIFY2(reply.value("error").toString().contains(QLatin1String("no ready language server")),
             qPrintable(reply.value("error").toString()));
    QVERIFY(clock.elapsed() < 10000);

    // Method names are case-sensitive. The document is still not open, yet the error concerns the
    // method, so that check takes precedence.
    reply = r.host->invokeRequestJson({{"method", "Hover"}, {"path", cpp}}, 1000);
    QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", "Unsupported LSP method"}}));

    r.host->documentOpened(cpp, "int a;\n");
    reply = r.host->invokeRequestJson({{"method", "definition"}, {"path", cpp}, {"line", 1}, {"column", 5}}, 5000);
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("locations").toArray().size(), 1);

    // A server that does not answer: the wait ends after at least 1000 ms,
    // and the late answer (the stop at the end) is dropped.
    clock.restart();
    // No route limits the value here, so invokeRequestJson() itself raises the 100 ms to at least
    // 1000.
    reply = r.host->invokeRequestJson({{"method", "hover"}, {"path", cpp}, {"line", 99}}, 100);
    QVERIFY(clock.elapsed() >= 1000);
    QCOMPARE(reply, (QJsonObject{{"ok", false}, {"code", "lsp_timeout"}, {"error", "LSP request timed out"}}));

    const QJsonObject snapshot = r.host->snapshotJson();
    QCOMPARE(snapshot.value("servers").toArray(), QJsonArray{"clangd"});
    QVERIFY(snapshot.value("status").toString().startsWith("LSP ready"));
    // Diagnostics arrive on their own some time after the open, so they are awaited rather than
    // compared at once.
    QTRY_VERIFY_WITH_TIMEOUT(!r.host->snapshotJson().value("diagnostics").toArray().isEmpty(), kWaitMs);

    // A snapshot without status keeps it; empty server ids are skipped; the
    // store is replaced whole.
    r.client->applySnapshotObject({{"servers", QJsonArray{"clangd", ""}}});
    QCOMPARE(r.client->statusText(), QStringLiteral("LSP idle"));
    // Nothing has to listen on port 1: the test applies the snapshot by hand and clears the
    // endpoint without waiting for any network result.
    r.client->setRemoteEndpoint("127.0.0.1", 1, "t");
    r.client->applySnapshotObject({{"servers", QJsonArray{"clangd", ""}}});
    QVERIFY(r.client->hasReadyClientForPath("a.cpp"));
    QVERIFY(!r.client->hasReadyClientForPath("a.py"));
    r.client->clearRemoteEndpoint();
    r.host->shutdown();
}

VORLEX_TEST_MAIN(TestLspRemote)
#include "tst_lspremote.moc"
