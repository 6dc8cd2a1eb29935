#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/localapi/hostauth.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/runtimeoutput.h"
#include "core/workspace/workspaceservice.h"
#include "tests/localapi/localapifixture.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/heldremote.h"
#include "tests/support/rawfiles.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The routes of the local API, asked of the built program over real sockets.
class TestLocalApiRoutes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void methodsAndGates_data();
    void methodsAndGates();
    void noWorkspaceAnswers_data();
    void noWorkspaceAnswers();
    void fileTools();
    void namesNotUtf8GoByBytes();
    void stagedLargeWriteKeepsTheBytes_data();
    void stagedLargeWriteKeepsTheBytes();
    void clientTokensNameTheirFolder_data();
    void clientTokensNameTheirFolder();
    void rowsListAsTheListingToolDoes_data();
    void rowsListAsTheListingToolDoes();
    void tree_data();
    void tree();
    void searches_data();
    void searches();
    void watchReportsChanges();
    void permissions();
    void tools();
    void callsForNoConversationSeeNoOutput_data();
    void callsForNoConversationSeeNoOutput();
    void namedConversationIsNotTakenFromTheBody_data();
    void namedConversationIsNotTakenFromTheBody();
    void agentRunOfAClientActsForItsOwnConversations();
    void conversationsMadeElsewhereAreNotFound_data();
    void conversationsMadeElsewhereAreNotFound();
    void twoClientsOfOneFolderAreApart();
    void idempotencyKeysAreEachClients_data();
    void idempotencyKeysAreEachClients();
    void tasksMadeByAClientsToolCallAreItsOwn_data();
    void tasksMadeByAClientsToolCallAreItsOwn();
    void toolCallsAreCancelledOnlyByTheirClient();
    void oneRequestIdOfTwoClientsIsTwoCalls_data();
    void oneRequestIdOfTwoClientsIsTwoCalls();
    void conversationsAClientNamesAreBounded();
    void slowRoutesHoldNoOtherConnection();
    void treeWalkOutlivesAClosedRemote();
    void gitRun_data();
    void gitRun();
    void gitToolRoutes();
    void gitServiceRunsThroughTheHost();
    void languageServers();
    void terminals();
    void terminalStartsInTheExactFolder();
    void clientTerminalsAreTheirOwn();
    void clientEventsAreTheirOwn();
    void clientLanguageServersAreTheirOwn();
    void clientAgentEventsAreTheirOwn();
    void clientToolCallsUseTheirOwnServers();
    void clientToolPathsStayInTheirFolder_data();
    void clientToolPathsStayInTheirFolder();
    void clientGitIsOfItsFolder_data();
    void clientGitIsOfItsFolder();
    void clientGrantsAreTheirOwn_data();
    void clientGrantsAreTheirOwn();
    void clientAgentRunsWorkInTheirFolder();
    void terminalClosedWhileCreated();
    void typedTasks();
    void terminalAskShowsWhatRunsBesideTheCommand();
    void aiConfig();
    void networkAccessManager();
    void hostMode();
    void forwardedApprovedCallRunsOnce();

private:
    ServedAnswer get(const QString &target) { return m_conn->request("GET", target); }
    ServedAnswer post(const QString &target, const QJsonObject &body) { return m_conn->post(target, body); }
    void grant(const QString &permission)
    {
        QCOMPARE(post(QStringLiteral("/v1/permissions/grant"), {{"permission", permission}}).status, 200);
    }
    void revoke(const QString &permission)
    {
        QCOMPARE(post(QStringLiteral("/v1/permissions/revoke"), {{"permission", permission}}).status, 200);
    }
    bool openWorkspace()
    {
        return post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status == 200;
    }
    // A new client of the folder: each open hands out a token of its own.
    QString clientToken(const QString &root)
    {
        return post(QStringLiteral("/v1/projects/open"), {{"path", root}, {"client", true}}).json().value("client_token")
            .toString();
    }

    // Two client folders of the host, made once, and their tokens.
    void twoClients(const QString &prefix, QStringList *roots, QStringList *tokens)
    {
        for (const char *name : {"a", "b"}) {
            const QString root = QDir(m_outside).canonicalPath() + QLatin1Char('/') + prefix + QLatin1String(name);
            QVERIFY(QDir().mkpath(root));
            const ServedAnswer opened = post(QStringLiteral("/v1/projects/open"), {{"path", root}, {"client", true}});
            QCOMPARE(opened.status, 200);
            *tokens << opened.json().value("client_token").toString();
            *roots << root;
        }
    }

    QString m_ws;
    QString m_outside;
    QString m_bare;
    std::unique_ptr<ServedProgram> m_program;
    std::unique_ptr<ServedConnection> m_conn;
};

namespace {
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void git(const QString &dir, const QStringList &args)
{
    const ProcessRun run = runProgram(QStringLiteral("git"), QStringList{QStringLiteral("-C"), dir} + args);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
} // namespace

void TestLocalApiRoutes::initTestCase()
{
    const QString root = QDir(TestEnv::root()).canonicalPath();
    m_ws = root + QStringLiteral("/ws");
    m_outside = root + QStringLiteral("/outside");
    m_bare = root + QStringLiteral("/upstream.git");
    writeFile(m_ws + QStringLiteral("/README.md"), "hello needle world\n");
    writeFile(m_ws + QStringLiteral("/sub/a.txt"), "alpha needle\n");
    writeFile(m_ws + QStringLiteral("/sub/deeper/b.txt"), "beta\n");
    writeFile(m_ws + QStringLiteral("/.hidden/h.txt"), "hidden\n");
    writeFile(m_ws + QStringLiteral("/main.cpp"), "int answer() { return 42; }\nint main() { return answer(); }\n");
    writeFile(m_outside + QStringLiteral("/secret.txt"), "secret needle\n");
    QVERIFY(QFile::link(m_outside, m_ws + QStringLiteral("/out")));
    git(root, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), m_bare});
    git(m_ws, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
    git(m_ws, {QStringLiteral("config"), QStringLiteral("user.email"), QStringLiteral("t@example.com")});
    git(m_ws, {QStringLiteral("config"), QStringLiteral("user.name"), QStringLiteral("Tester")});
    writeFile(m_ws + QStringLiteral("/.gitignore"), "out\n.vorlex/\n");
    git(m_ws, {QStringLiteral("add"), QStringLiteral("-A")});
    git(m_ws, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    git(m_ws, {QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), m_bare});
    git(m_ws, {QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"),
               QStringLiteral("main")});

    m_program = std::make_unique<ServedProgram>(ServedProgram::Mode::Headless);
    QVERIFY(m_program->isServing());
    m_conn = std::make_unique<ServedConnection>(m_program->port(), m_program->token());
    QVERIFY(openWorkspace());
}

void TestLocalApiRoutes::cleanupTestCase()
{
    m_conn.reset();
    m_program.reset();
}

void TestLocalApiRoutes::methodsAndGates_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const auto row = [](const char *name, const char *method, const char *target, const char *body, int status,
                        const char *code, const char *message) {
        QTest::newRow(name) << QByteArray(method) << QString::fromLatin1(target) << QByteArray(body) << status
                            << QString::fromLatin1(code) << QString::fromUtf8(message);
    };
    row("files by POST", "POST", "/v1/files", "", 405, "method_not_allowed", "Use GET");
    row("tree by POST", "POST", "/v1/files/tree", "", 405, "method_not_allowed", "Use GET");
    row("stat by PUT", "PUT", "/v1/files/stat", "", 405, "method_not_allowed", "Use GET or POST");
    row("read by GET", "GET", "/v1/files/read", "", 405, "method_not_allowed", "Use POST");
    row("delete by GET, body not JSON", "GET", "/v1/files/delete", "{{", 405, "method_not_allowed", "Use POST");
    row("read, empty body", "POST", "/v1/files/read", "", 400, "invalid_json", "Request body must be a JSON object");
    row("write, array body", "POST", "/v1/files/write", "[]", 400, "invalid_json",
        "Request body must be a JSON object");
    row("stat by POST, query path and body not JSON", "POST", "/v1/files/stat?path=a", "x", 400, "invalid_json",
        "Request body must be a JSON object");
    row("read, path a number", "POST", "/v1/files/read", R"({"path":5})", 400, "invalid_type", "");
    row("read, missing file", "POST", "/v1/files/read", R"({"path":"nope.txt"})", 404, "", "");
    row("grep by GET", "GET", "/v1/search/grep", "", 405, "method_not_allowed", "Use POST");
    row("grep, invalid JSON", "POST", "/v1/search/grep", "{", 400, "invalid_json",
        "Request body must be a JSON object");
    row("watch by GET", "GET", "/v1/files/watch", "", 405, "method_not_allowed", "Use POST");
    row("unwatch by GET", "GET", "/v1/files/unwatch-all", "", 405, "method_not_allowed", "Use POST");
    row("git status by POST", "POST", "/v1/git/status", "", 405, "method_not_allowed", "Use GET");
    row("git log by PUT", "PUT", "/v1/git/log", "", 405, "method_not_allowed", "Use GET or POST");
    row("git diff by DELETE", "DELETE", "/v1/git/diff", "", 405, "method_not_allowed", "Use GET or POST");
    row("git run by GET", "GET", "/v1/git/run", "", 405, "method_not_allowed", "Use POST");
    row("git run, body not JSON", "POST", "/v1/git/run", "nope", 400, "invalid_json",
        "Request body must be a JSON object");
    row("lsp snapshot by POST", "POST", "/v1/lsp/snapshot", "", 405, "method_not_allowed", "Use GET");
    row("lsp ensure by GET", "GET", "/v1/lsp/ensure", "", 405, "method_not_allowed", "Use POST");
    row("lsp request by GET", "GET", "/v1/lsp/request", "", 405, "method_not_allowed", "Use POST");
    row("lsp sync, blank path", "POST", "/v1/lsp/sync", R"({"op":"open","path":"   "})", 400, "invalid_input",
        "path is required");
    row("lsp sync, op in upper case", "POST", "/v1/lsp/sync", R"({"op":"OPEN","path":"main.cpp"})", 400,
        "invalid_input", "Unknown sync op");
    row("lsp apply-edit without fs.write", "POST", "/v1/lsp/apply-edit", "{}", 403, "permission_requires_ask",
        "Permission 'fs.write' is not allowed (requires_ask)");
    row("permissions by POST", "POST", "/v1/permissions", "", 405, "method_not_allowed", "Use GET");
    row("grant by GET", "GET", "/v1/permissions/grant", "", 405, "method_not_allowed", "Use POST");
    row("pending by POST", "POST", "/v1/permissions/pending", "", 405, "method_not_allowed", "Use GET");
    row("tools by PUT", "PUT", "/v1/tools", "", 405, "method_not_allowed", "Use GET");
    row("invoke by GET", "GET", "/v1/tools/invoke", "", 405, "method_not_allowed", "Use POST");
    row("cancel by GET", "GET", "/v1/tools/cancel", "", 405, "method_not_allowed", "Use POST");
    row("invoke, invalid JSON", "POST", "/v1/tools/invoke", "{\"name\":", 400, "invalid_json",
        "Request body must be a JSON object");
    row("terminals by PUT", "PUT", "/v1/terminals", "", 405, "method_not_allowed", "Use GET or POST");
    row("terminals without permission", "GET", "/v1/terminals", "", 403, "permission_denied",
        "terminal.session permission required");
    row("terminal by PUT, gate first", "PUT", "/v1/terminals/term-9", "", 403, "permission_denied",
        "terminal.session permission required");
    row("snapshot by POST, method first", "POST", "/v1/terminals/term-9/snapshot", "", 405, "method_not_allowed",
        "Use GET");
    row("write by GET", "GET", "/v1/terminals/term-9/write", "", 405, "method_not_allowed", "Use POST");
    row("unknown terminal action", "GET", "/v1/terminals/term-9/other", "", 404, "not_found", "Unknown path");
    row("terminal run by GET", "GET", "/v1/terminal/run", "", 405, "method_not_allowed", "Use POST");
    row("agent tasks by GET", "GET", "/v1/agent/tasks", "", 405, "method_not_allowed", "Use POST");
    row("ai config by DELETE", "DELETE", "/v1/ai/config", "", 405, "method_not_allowed", "Use GET or PUT");
    row("ai config, top-level api_key", "PUT", "/v1/ai/config", R"({"api_key":"sk-123"})", 400, "byok_removed", "");
}

void TestLocalApiRoutes::methodsAndGates()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const ServedAnswer answer = m_conn->request(method, target, body, {{"X-Request-Id", "rid-7"}});
    QCOMPARE(answer.status, status);
    if (!code.isEmpty())
        QCOMPARE(answer.code(), code);
    if (!message.isEmpty())
        QCOMPARE(answer.message(), message);
    // A tool's failure carries the tool call's own id.
    if (answer.json().value("error").toObject().value("lifecycle").isUndefined())
        QCOMPARE(answer.json().value("error").toObject().value("request_id").toString(), QStringLiteral("rid-7"));
    if (status == 405)
        QVERIFY(answer.head.startsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
}

void TestLocalApiRoutes::noWorkspaceAnswers_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("tree") << QByteArray("GET") << "/v1/files/tree" << QByteArray() << 409 << "workspace_required"
                          << "Open a workspace first";
    QTest::newRow("listing through the tool") << QByteArray("GET") << "/v1/files" << QByteArray() << 503
                                              << "capability_unavailable" << "";
    QTest::newRow("listing in rows, as the tool") << QByteArray("GET") << "/v1/files?form=rows" << QByteArray() << 503
                                                  << "capability_unavailable" << "";
    QTest::newRow("grep, gate before the body") << QByteArray("POST") << "/v1/search/grep" << QByteArray("not json")
                                                << 409 << "workspace_required" << "Open a workspace first.";
    QTest::newRow("files search") << QByteArray("POST") << "/v1/search/files" << QByteArray("{}") << 409
                                  << "workspace_required" << "Open a workspace first.";
    QTest::newRow("watch") << QByteArray("POST") << "/v1/files/watch" << QByteArray("{}") << 409
                           << "workspace_required" << "Open a workspace first.";
    QTest::newRow("git run, body read after") << QByteArray("POST") << "/v1/git/run" << QByteArray("{{") << 409
                                              << "workspace_required" << "Open a workspace first.";
    QTest::newRow("lsp snapshot") << QByteArray("GET") << "/v1/lsp/snapshot" << QByteArray() << 409
                                  << "workspace_required" << "Open a workspace first.";
    QTest::newRow("lsp sync, whatever the body") << QByteArray("POST") << "/v1/lsp/sync" << QByteArray("[") << 409
                                                 << "workspace_required" << "Open a workspace first.";
    QTest::newRow("unwatch-all") << QByteArray("POST") << "/v1/files/unwatch-all" << QByteArray() << 200 << ""
                                 << "";
    QTest::newRow("read through the tool") << QByteArray("POST") << "/v1/files/read"
                                           << QByteArray(R"({"path":"README.md"})") << 503 << "capability_unavailable"
                                           << "";
}

void TestLocalApiRoutes::clientTokensNameTheirFolder_data()
{
    QTest::addColumn<QString>("forge");
    QTest::addColumn<int>("status");
    QTest::newRow("the token the host handed out") << "" << 200;
    QTest::newRow("signed with another connection token") << "other key" << 401;
    QTest::newRow("another folder under the same signature") << "swapped folder" << 401;
    QTest::newRow("signature cut short") << "short signature" << 401;
    QTest::newRow("prefix alone") << "prefix" << 401;
}

// A client's open hands it a token naming its folder: its requests work
// there, the host's own folder stays, and only the host can make one.
void TestLocalApiRoutes::clientTokensNameTheirFolder()
{
    QFETCH(QString, forge);
    QFETCH(int, status);
    QVERIFY(openWorkspace());
    const QString mine = QDir(m_outside).canonicalPath() + QStringLiteral("/client");
    writeFile(mine + QStringLiteral("/mine.txt"), "mine\n");
    const ServedAnswer opened = post(QStringLiteral("/v1/projects/open"), {{"path", mine}, {"client", true}});
    QCOMPARE(opened.status, 200);
    QCOMPARE(opened.json().value("root").toString(), mine);
    QString token = opened.json().value("client_token").toString();
    QString named;
    QVERIFY(HostAuth::clientRootOf(m_program->token(), token, &named));
    QCOMPARE(named, mine);
    if (forge == QLatin1String("other key"))
        token = HostAuth::clientToken(QStringLiteral("not-the-connection-token"), mine);
    else if (forge == QLatin1String("swapped folder"))
        token = HostAuth::clientToken(m_program->token(), m_ws).section(QLatin1Char('.'), 0, 1) + QLatin1Char('.')
            + token.section(QLatin1Char('.'), 2);
    else if (forge == QLatin1String("short signature"))
        token.chop(1);
    else if (forge == QLatin1String("prefix"))
        token = QStringLiteral("ws1.");
    ServedConnection client(m_program->port(), token);
    const ServedAnswer read = client.post(QStringLiteral("/v1/files/read"), {{"path", "mine.txt"}});
    QCOMPARE(read.status, status);
    // The host's own folder, which requests with the connection token share, stayed.
    QCOMPARE(get(QStringLiteral("/v1/projects/current")).json().value("root").toString(), m_ws);
    if (status != 200)
        return;
    QCOMPARE(read.json().value("content").toString(), QStringLiteral("mine\n"));
    QCOMPARE(client.request("GET", QStringLiteral("/v1/projects/current")).json().value("root").toString(), mine);
    QVERIFY(!client.post(QStringLiteral("/v1/files/read"), {{"path", m_ws + QStringLiteral("/README.md")}}).json()
                 .contains("content"));
    QCOMPARE(client.request("POST", QStringLiteral("/v1/projects/close")).json().value("open").toBool(true), false);
    QCOMPARE(get(QStringLiteral("/v1/projects/current")).json().value("root").toString(), m_ws);
}

void TestLocalApiRoutes::rowsListAsTheListingToolDoes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("the client's folder") << "." << 200;
    QTest::newRow("a folder in it") << "sub" << 200;
    QTest::newRow("the host's own folder, outside the client's") << "HOST" << 400;
    QTest::newRow("a link out of the client's folder") << "out" << 400;
    QTest::newRow("a missing folder") << "missing" << 404;
    QTest::newRow("a file, not a folder") << "mine.txt" << 404;
}

// A client's listing in rows is of its own folder and is refused where the
// listing tool refuses it, with the same code.
void TestLocalApiRoutes::rowsListAsTheListingToolDoes()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QVERIFY(openWorkspace());
    const QString mine = QDir(m_outside).canonicalPath() + QStringLiteral("/rows-client");
    writeFile(mine + QStringLiteral("/mine.txt"), "mine\n");
    writeFile(mine + QStringLiteral("/sub/inner.txt"), "inner\n");
    QFile::link(m_ws, mine + QStringLiteral("/out"));
    const ServedAnswer opened = post(QStringLiteral("/v1/projects/open"), {{"path", mine}, {"client", true}});
    QCOMPARE(opened.status, 200);
    ServedConnection client(m_program->port(), opened.json().value("client_token").toString());
    const QString asked = QString::fromLatin1(QUrl::toPercentEncoding(path == QLatin1String("HOST") ? m_ws : path));
    const ServedAnswer rows = client.request("GET", QStringLiteral("/v1/files?form=rows&path=") + asked);
    const ServedAnswer tool = client.request("GET", QStringLiteral("/v1/files?path=") + asked);
    QCOMPARE(tool.status, status);
    QCOMPARE(rows.status, status);
    QCOMPARE(rows.code(), tool.code());
    if (status != 200)
        return;
    QVERIFY2(rows.body.startsWith(R"({"form":"rows",)"), rows.body.left(80).constData());
    QStringList rowNames;
    for (const QJsonValue &row : rows.json().value("rows").toArray())
        rowNames << row.toArray().at(0).toString();
    QStringList toolNames;
    for (const QJsonValue &entry : tool.json().value("entries").toArray())
        toolNames << entry.toObject().value("name").toString();
    QCOMPARE(rowNames, toolNames);
    QVERIFY(!rowNames.isEmpty());
    QVERIFY(!rowNames.contains(QStringLiteral("README.md")));
    QCOMPARE(rows.json().value("path").toString(), tool.json().value("path").toString());
}

void TestLocalApiRoutes::noWorkspaceAnswers()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QCOMPARE(m_conn->request("POST", QStringLiteral("/v1/projects/close")).status, 200);
    const ServedAnswer answer = m_conn->request(method, target, body);
    QVERIFY(openWorkspace());
    QCOMPARE(answer.status, status);
    if (!code.isEmpty())
        QCOMPARE(answer.code(), code);
    if (!message.isEmpty())
        QCOMPARE(answer.message(), message);
    if (status == 200)
        QCOMPARE(answer.json(), QJsonObject({{"ok", true}}));
}

void TestLocalApiRoutes::fileTools()
{
    grant(QStringLiteral("fs.write"));
    grant(QStringLiteral("fs.delete"));
    QCOMPARE(post(QStringLiteral("/v1/files/mkdir"), {{"path", "made"}}).status, 200);
    ServedAnswer answer = post(QStringLiteral("/v1/files/write"), {{"path", "made/new.txt"}, {"content", "héllo\n"}});
    QVERIFY2(answer.status == 200, answer.body.constData());
    QCOMPARE(readFile(m_ws + QStringLiteral("/made/new.txt")), QByteArray("héllo\n"));

    answer = post(QStringLiteral("/v1/files/read"), {{"path", "made/new.txt"}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("content").toString(), QStringLiteral("héllo\n"));
    QCOMPARE(answer.json().value("encoding").toString(), QStringLiteral("utf-8"));

    // The query wins over the body; blanks stat the root.
    answer = m_conn->request("POST", QStringLiteral("/v1/files/stat?path=README.md"), R"({"path":"sub"})");
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.json().value("path").toString().endsWith(QStringLiteral("README.md")));
    answer = m_conn->request("GET", QStringLiteral("/v1/files/stat?path=%20%20"));
    QCOMPARE(answer.status, 200);
    answer = m_conn->request("POST", QStringLiteral("/v1/files/stat"), "{}");
    QCOMPARE(answer.status, 200);

    answer = get(QStringLiteral("/v1/files?path=sub"));
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.json().value("entries").toArray().size() >= 2);

    QCOMPARE(post(QStringLiteral("/v1/files/mkdir"), {{"path", "made/dir"}}).status, 200);
    QVERIFY(QFileInfo(m_ws + QStringLiteral("/made/dir")).isDir());
    QCOMPARE(post(QStringLiteral("/v1/files/create"), {{"path", "made/empty.txt"}}).status, 200);
    QVERIFY(QFileInfo::exists(m_ws + QStringLiteral("/made/empty.txt")));
    QCOMPARE(post(QStringLiteral("/v1/files/copy"), {{"path", "made/new.txt"}, {"to", "made/copy.txt"}}).status, 200);
    QCOMPARE(readFile(m_ws + QStringLiteral("/made/copy.txt")), QByteArray("héllo\n"));
    QCOMPARE(post(QStringLiteral("/v1/files/rename"), {{"path", "made/copy.txt"}, {"dest", "made/renamed.txt"}}).status,
             200);
    QVERIFY(QFileInfo::exists(m_ws + QStringLiteral("/made/renamed.txt")));
    QCOMPARE(post(QStringLiteral("/v1/files/move"), {{"path", "made/renamed.txt"}, {"to", "made/dir/moved.txt"}}).status,
             200);
    QVERIFY(QFileInfo::exists(m_ws + QStringLiteral("/made/dir/moved.txt")));
    QCOMPARE(post(QStringLiteral("/v1/files/delete"), {{"path", "made"}, {"permanent", true}}).status, 200);
    QVERIFY(!QFileInfo::exists(m_ws + QStringLiteral("/made")));

    // Through a link that leads out, the tools refuse like the tree.
    answer = post(QStringLiteral("/v1/files/read"), {{"path", "out/secret.txt"}});
    QVERIFY2(answer.status >= 400 && !answer.body.contains("secret needle"), answer.body.constData());
    revoke(QStringLiteral("fs.write"));
    revoke(QStringLiteral("fs.delete"));
    answer = post(QStringLiteral("/v1/files/write"), {{"path", "x.txt"}, {"content", "x"}});
    QCOMPARE(answer.status, 403);
    QVERIFY(!QFileInfo::exists(m_ws + QStringLiteral("/x.txt")));
}

namespace {

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}
} // namespace

// A name that is not UTF-8 beside one really named U+FFFD: JSON carries both
// as U+FFFD, so every answer adds the bytes and every route takes them.
void TestLocalApiRoutes::namesNotUtf8GoByBytes()
{
    grant(QStringLiteral("fs.write"));
    grant(QStringLiteral("fs.delete"));
    const QByteArray folder = (m_ws + QStringLiteral("/rawnames")).toUtf8();
    QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    QVERIFY(putRaw(folder + "/\xff.txt", "raw byte"));
    QVERIFY(putRaw(folder + "/\xef\xbf\xbd.txt", "replacement"));
    QCOMPARE(::mkdir((folder + "/d\xfe").constData(), 0755), 0);
    QVERIFY(putRaw(folder + "/d\xfe/inner.txt", "inside"));

    // An older client's rows: such names apart, by their bytes as \xNN, so no
    // row's text names another file.
    ServedAnswer answer = get(QStringLiteral("/v1/files?form=rows&path=rawnames"));
    QCOMPARE(answer.status, 200);
    const QJsonArray olderRows = answer.json().value("rows").toArray();
    QCOMPARE(olderRows.size(), 1);
    QCOMPARE(olderRows.at(0).toArray().at(0).toString(), QStringLiteral("\ufffd.txt"));
    QCOMPARE(answer.json().value("unlisted_names").toArray(),
             (QJsonArray{QStringLiteral("rawnames/\\xff.txt"), QStringLiteral("rawnames/d\\xfe/")}));

    // Rows for a client that reads bytes: a name that is not UTF-8 has its
    // path (a string, as older readers take it) and then its bytes; the real
    // U+FFFD is a plain row.
    answer = get(QStringLiteral("/v1/files?form=rows&names=bytes&path=rawnames"));
    QCOMPARE(answer.status, 200);
    QHash<QString, QJsonArray> rows;
    for (const QJsonValue &row : answer.json().value("rows").toArray()) {
        const QJsonObject bytes = row.toArray().at(5).toObject();
        rows.insert(bytes.isEmpty() ? row.toArray().at(0).toString() : bytes.value("name_b64").toString(),
                    row.toArray());
    }
    QCOMPARE(rows.size(), 3);
    QVERIFY(rows.contains(b64("\xff.txt")));
    QVERIFY(rows.contains(QStringLiteral("\ufffd.txt")));
    QVERIFY(rows.contains(b64("d\xfe")));
    const QJsonArray rawRow = rows.value(b64("\xff.txt"));
    QCOMPARE(rawRow.size(), 6);
    QCOMPARE(rawRow.at(1).toString(), QStringLiteral("file"));
    QCOMPARE(rawRow.at(2).toInteger(), 8);
    QVERIFY(rawRow.at(4).isString());
    QCOMPARE(rawRow.at(5).toObject().value("path_b64").toString(), b64("rawnames/\xff.txt"));
    QCOMPARE(rows.value(QStringLiteral("\ufffd.txt")).size(), 4);

    // The listing tool's answer: every entry, none apart, the bytes beside.
    answer = get(QStringLiteral("/v1/files?path=rawnames"));
    QCOMPARE(answer.status, 200);
    QVERIFY(!answer.json().contains("unlisted_names"));
    QStringList byBytes;
    for (const QJsonValue &entry : answer.json().value("entries").toArray())
        byBytes << entry.toObject().value("name_b64").toString();
    byBytes.sort();
    QStringList expectedBytes{QString(), b64("d\xfe"), b64("\xff.txt")};
    expectedBytes.sort();
    QCOMPARE(byBytes, expectedBytes);

    // The folder that is not UTF-8, asked by its bytes.
    answer = get(QStringLiteral("/v1/files?form=rows&names=bytes&path_b64=")
                 + QString::fromLatin1(QUrl::toPercentEncoding(b64("rawnames/d\xfe"))));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("path_b64").toString(), b64("rawnames/d\xfe"));
    const QJsonArray innerRows = answer.json().value("rows").toArray();
    QCOMPARE(innerRows.size(), 1);
    QCOMPARE(innerRows.at(0).toArray().at(0).toString(), QStringLiteral("inner.txt"));

    // The bytes win over the text beside them.
    answer = post(QStringLiteral("/v1/files/read"),
                  {{"path", "rawnames/\ufffd.txt"}, {"path_b64", b64("rawnames/\xff.txt")}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("content").toString(), QStringLiteral("raw byte"));
    answer = post(QStringLiteral("/v1/files/read"), {{"path", "rawnames/\ufffd.txt"}});
    QCOMPARE(answer.json().value("content").toString(), QStringLiteral("replacement"));
    answer = post(QStringLiteral("/v1/files/read"), {{"path_b64", b64("rawnames/d\xfe/inner.txt")}});
    QCOMPARE(answer.json().value("content").toString(), QStringLiteral("inside"));

    answer = get(QStringLiteral("/v1/files/stat?path_b64=")
                 + QString::fromLatin1(QUrl::toPercentEncoding(b64("rawnames/\xff.txt"))));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("size").toInteger(), 8);
    QCOMPARE(answer.json().value("name_b64").toString(), b64("\xff.txt"));
    QCOMPARE(answer.json().value("path_b64").toString(), b64("rawnames/\xff.txt"));

    answer = get(QStringLiteral("/v1/files/tree?path=rawnames"));
    QCOMPARE(answer.status, 200);
    QStringList treeBytes;
    for (const QJsonValue &entry : answer.json().value("entries").toArray())
        treeBytes << entry.toObject().value("path_b64").toString();
    // Relative to the folder walked.
    QVERIFY2(treeBytes.contains(b64("d\xfe/inner.txt")), qPrintable(treeBytes.join(',')));
    QVERIFY(treeBytes.contains(b64("\xff.txt")));

    answer = post(QStringLiteral("/v1/files/write"),
                  {{"path", "rawnames/\ufffd.txt"}, {"path_b64", b64("rawnames/\xff.txt")}, {"content", "saved"}});
    QVERIFY2(answer.status == 200, answer.body.constData());
    QCOMPARE(rawContent(folder + "/\xff.txt"), QByteArray("saved"));
    QCOMPARE(rawContent(folder + "/\xef\xbf\xbd.txt"), QByteArray("replacement"));

    answer = post(QStringLiteral("/v1/files/rename"),
                  {{"from_b64", b64("rawnames/\xff.txt")}, {"to_b64", b64("rawnames/\xfa.txt")}});
    QVERIFY2(answer.status == 200, answer.body.constData());
    QVERIFY(!rawExists(folder + "/\xff.txt"));
    QCOMPARE(rawContent(folder + "/\xfa.txt"), QByteArray("saved"));

    answer = post(QStringLiteral("/v1/files/delete"), {{"path_b64", b64("rawnames/\xfa.txt")}, {"permanent", true}});
    QVERIFY2(answer.status == 200, answer.body.constData());
    QVERIFY(!rawExists(folder + "/\xfa.txt"));
    QCOMPARE(rawContent(folder + "/\xef\xbf\xbd.txt"), QByteArray("replacement"));

    answer = post(QStringLiteral("/v1/files/read"), {{"path_b64", "not base64!"}});
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.code(), QStringLiteral("invalid_input"));

    QCOMPARE(post(QStringLiteral("/v1/files/delete"), {{"path", "rawnames"}, {"permanent", true}}).status, 200);
    QVERIFY(!rawExists(folder));
    revoke(QStringLiteral("fs.write"));
    revoke(QStringLiteral("fs.delete"));
}

void TestLocalApiRoutes::stagedLargeWriteKeepsTheBytes_data()
{
    QTest::addColumn<bool>("byteOrderMark");
    // Past 64 KiB the route hands the content over as bytes, apart from the arguments.
    QTest::newRow("non-ASCII text past 64 KiB") << false;
    QTest::newRow("the same behind a byte-order mark") << true;
}

// A staged write holds what an applied one writes: the same bytes, a leading
// byte-order mark dropped either way.
void TestLocalApiRoutes::stagedLargeWriteKeepsTheBytes()
{
    QFETCH(bool, byteOrderMark);
    QByteArray text;
    while (text.size() < 70 * 1024)
        text += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \"quoted\" \\ line\n";
    // A program of its own that stages writes for review.
    const QString base = QDir(TestEnv::root()).canonicalPath() + QStringLiteral("/staging");
    const QString folder = base + (byteOrderMark ? QStringLiteral("/bom") : QStringLiteral("/plain"));
    writeFile(folder + QStringLiteral("/page.txt"), "before\n");
    const QString ini = base + QStringLiteral("/settings.ini");
    writeFile(ini, "[ai]\nagentAutoApplyWrites=false\n");
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), ini);
    ServedProgram program(ServedProgram::Mode::Headless, env);
    QVERIFY(program.isServing());
    ServedConnection conn(program.port(), program.token());
    QCOMPARE(conn.post(QStringLiteral("/v1/projects/open"), {{"path", folder}}).status, 200);
    QCOMPARE(conn.post(QStringLiteral("/v1/permissions/grant"), {{"permission", "fs.write"}}).status, 200);

    QByteArray body = R"({"path":"page.txt","apply":false,"content":")";
    const QByteArray content = (byteOrderMark ? QByteArray("\xef\xbb\xbf") : QByteArray()) + text;
    for (const char c : content) {
        if (c == '"' || c == '\\')
            body += '\\';
        body += c == '\n' ? QByteArray("\\n") : QByteArray(1, c);
    }
    body += R"("})";
    ServedAnswer answer = conn.request("POST", QStringLiteral("/v1/files/write"), body);
    QVERIFY2(answer.status == 200, answer.body.left(400).constData());
    QCOMPARE(answer.json().value("staged").toBool(), true);
    QCOMPARE(answer.json().value("bytes_written").toInteger(), text.size());
    QCOMPARE(readFile(folder + QStringLiteral("/page.txt")), QByteArray("before\n"));
    answer = conn.post(QStringLiteral("/v1/files/read"), {{"path", "page.txt"}, {"max_bytes", 2097152}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("staged").toBool(), true);
    QVERIFY(answer.json().value("content").toString().toUtf8() == text);
}

void TestLocalApiRoutes::tree_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("root");
    QTest::addColumn<int>("count");
    QTest::newRow("no path") << "" << 200 << "" << "" << -1;
    QTest::newRow("dot") << "path=." << 200 << "" << "" << -1;
    QTest::newRow("sub/../sub") << "path=sub/../sub" << 200 << "" << "sub" << 3;
    QTest::newRow("parent of the root") << "path=../outside" << 403 << "path_outside_workspace" << "" << 0;
    QTest::newRow("absolute elsewhere") << "path=/etc" << 403 << "path_outside_workspace" << "" << 0;
    QTest::newRow("link inside that leads out") << "path=out" << 403 << "path_outside_workspace" << "" << 0;
    QTest::newRow("below a link that leads out") << "path=out/." << 403 << "path_outside_workspace" << "" << 0;
    QTest::newRow("a file") << "path=README.md" << 404 << "not_a_directory" << "" << 0;
    QTest::newRow("missing folder") << "path=nope/deeper" << 404 << "not_a_directory" << "" << 0;
    QTest::newRow("NUL in the path") << "path=sub%00x" << 404 << "not_a_directory" << "" << 0;
    // Read as one file: the walk of max_files=1.
    QTest::newRow("max_files=abc") << "path=sub&max_files=abc" << 200 << "" << "sub" << -2;
    QTest::newRow("max_files=0") << "path=sub&max_files=0" << 200 << "" << "sub" << -2;
    QTest::newRow("max_files=-7") << "path=sub&max_files=-7" << 200 << "" << "sub" << -2;
    QTest::newRow("max_files past 32 bits") << "path=sub&max_files=99999999999" << 200 << "" << "sub" << -2;
    QTest::newRow("max_dirs=abc") << "max_dirs=abc" << 200 << "" << "" << -3;
}

void TestLocalApiRoutes::tree()
{
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, root);
    QFETCH(int, count);
    const ServedAnswer answer = get(QStringLiteral("/v1/files/tree") + (query.isEmpty() ? QString() : "?" + query));
    QCOMPARE(answer.status, status);
    if (status != 200) {
        QCOMPARE(answer.code(), code);
        return;
    }
    const QJsonObject body = answer.json();
    QCOMPARE(body.value("root").toString(), root.isEmpty() ? m_ws : m_ws + "/" + root);
    const QJsonArray entries = body.value("entries").toArray();
    QCOMPARE(body.value("count").toInt(), entries.size());
    if (count >= 0)
        QCOMPARE(int(entries.size()), count);
    if (count == -2 || count == -3) {
        const QString one = count == -2 ? QStringLiteral("/v1/files/tree?path=sub&max_files=1")
                                        : QStringLiteral("/v1/files/tree?max_dirs=1");
        const QJsonArray limited = get(one).json().value("entries").toArray();
        QCOMPARE(entries, limited);
        QVERIFY(entries.size() < get(QStringLiteral("/v1/files/tree")).json().value("count").toInt());
    }
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        QVERIFY(entry.value("absolute_path").toString().startsWith(m_ws + "/"));
        QVERIFY(!entry.value("path").toString().contains(QStringLiteral("secret")));
    }
}

void TestLocalApiRoutes::searches_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("totalFiles");   // -1: not counted
    QTest::addColumn<int>("totalMatches"); // -1: not counted
    QTest::newRow("grep finds in the workspace, not through the link")
        << "/v1/search/grep" << QJsonObject{{"query", "needle"}} << 200 << "" << 2 << -1 << -1;
    QTest::newRow("grep, regex as a string is false")
        << "/v1/search/grep" << QJsonObject{{"query", "need.e"}, {"regex", "true"}} << 200 << "" << 0 << -1 << -1;
    QTest::newRow("grep, regex") << "/v1/search/grep" << QJsonObject{{"query", "need.e"}, {"regex", true}} << 200 << ""
                                 << 2 << -1 << -1;
    QTest::newRow("grep, max_results 50.5 reads 200")
        << "/v1/search/grep" << QJsonObject{{"query", "needle"}, {"max_results", 50.5}} << 200 << "" << 2 << -1 << -1;
    QTest::newRow("grep, empty query") << "/v1/search/grep" << QJsonObject{} << 400 << "invalid_input" << 0 << -1 << -1;
    QTest::newRow("grep, bad pattern") << "/v1/search/grep" << QJsonObject{{"query", "(("}, {"regex", true}} << 400
                                       << "invalid_regex" << 0 << -1 << -1;
    QTest::newRow("grep, path outside")
        << "/v1/search/grep" << QJsonObject{{"query", "needle"}, {"path", "../outside"}} << 409
        << "path_outside_workspace" << 0 << -1 << -1;
    // Two files hold one needle each; the listed page is one entry.
    QTest::newRow("grep, files paged, totals") << "/v1/search/grep"
                                               << QJsonObject{{"query", "needle"}, {"output", "files"},
                                                              {"offset", 1}, {"max_results", 1}}
                                               << 200 << "" << 1 << 2 << -1;
    QTest::newRow("grep, counts cut, totals") << "/v1/search/grep"
                                              << QJsonObject{{"query", "needle"}, {"output", "counts"},
                                                             {"max_results", 1}}
                                              << 200 << "" << 1 << 2 << 2;
    QTest::newRow("grep, lines cut, totals") << "/v1/search/grep"
                                             << QJsonObject{{"query", "needle"}, {"totals", true}, {"max_results", 1}}
                                             << 200 << "" << 1 << 2 << 2;
    QTest::newRow("files") << "/v1/search/files" << QJsonObject{{"pattern", "a.txt"}} << 200 << "" << 1 << -1 << -1;
    QTest::newRow("files, empty pattern") << "/v1/search/files" << QJsonObject{} << 400 << "invalid_input" << 0 << -1 << -1;
}

void TestLocalApiRoutes::searches()
{
    QFETCH(QString, target);
    QFETCH(QJsonObject, body);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(int, count);
    QFETCH(int, totalFiles);
    QFETCH(int, totalMatches);
    const ServedAnswer answer = post(target, body);
    QCOMPARE(answer.status, status);
    if (status != 200) {
        QCOMPARE(answer.code(), code);
        return;
    }
    const QJsonObject json = answer.json();
    QStringList keys{"cancelled", "count", "error_code", "error_message", "files_scanned", "matches", "ok"};
    if (totalFiles >= 0)
        keys << "total_files";
    if (totalMatches >= 0)
        keys << "total_matches";
    keys << "truncated";
    QCOMPARE(json.keys(), keys);
    QVERIFY(json.value("ok").toBool());
    QCOMPARE(json.value("matches").toArray().size(), count);
    QCOMPARE(json.value("total_files").toInt(-1), totalFiles);
    QCOMPARE(json.value("total_matches").toInt(-1), totalMatches);
    if (totalFiles >= 0) {
        // Cut when entries follow the listed ones: files, or lines without "output".
        const int whole = body.contains("output") ? totalFiles : totalMatches;
        QCOMPARE(json.value("truncated").toBool(), body.value("offset").toInt() + count < whole);
    }
    if (body.value("output") == QLatin1String("counts"))
        QCOMPARE(json.value("matches").toArray().first().toObject().value("count").toInt(), 1);
    for (const QJsonValue &match : json.value("matches").toArray())
        QVERIFY(!match.toObject().value("path").toString().contains(QStringLiteral("secret")));
}

void TestLocalApiRoutes::watchReportsChanges()
{
    revoke(QStringLiteral("fs.read"));
    ServedAnswer answer = post(QStringLiteral("/v1/files/watch"), {});
    QCOMPARE(answer.status, 200); // allowed by its default
    const qint64 after = get(QStringLiteral("/v1/events?limit=1")).json().value("latest_seq").toInteger();
    QCOMPARE(answer.json(), QJsonObject({{"ok", true}, {"path", ""}, {"added", true}}));
    answer = post(QStringLiteral("/v1/files/watch"), {{"path", "sub"}});
    QCOMPARE(answer.json(), QJsonObject({{"ok", true}, {"path", "sub"}, {"added", true}}));
    // The same caller asking again holds it already.
    answer = post(QStringLiteral("/v1/files/watch"), {{"path", "sub"}});
    QCOMPARE(answer.json(), QJsonObject({{"ok", true}, {"path", "sub"}, {"added", false}}));
    answer = post(QStringLiteral("/v1/files/watch"), {{"path", "out"}});
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.code(), QStringLiteral("path_outside_workspace"));

    writeFile(m_ws + QStringLiteral("/sub/changed.txt"), "x");
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QJsonArray events =
                get(QStringLiteral("/v1/events?limit=500&after=%1").arg(after)).json().value("events").toArray();
            for (const QJsonValue &event : events) {
                if (event.toObject().value("type").toString() == QLatin1String("workspace.fs_changed"))
                    return true;
            }
            return false;
        }(),
        15000);
    QFile::remove(m_ws + QStringLiteral("/sub/changed.txt"));
    QCOMPARE(m_conn->request("POST", QStringLiteral("/v1/files/unwatch-all")).json(), QJsonObject({{"ok", true}}));
}

void TestLocalApiRoutes::permissions()
{
    ServedAnswer answer = post(QStringLiteral("/v1/permissions/grant"), {{"permission", "git.push"}});
    QCOMPARE(answer.status, 200);
    bool granted = false;
    for (const QJsonValue &row : answer.json().value("permissions").toArray()) {
        if (row.toObject().value("id").toString() == QLatin1String("git.push"))
            granted = row.toObject().value("session_grant").toBool() || row.toObject().value("allowed").toBool();
    }
    QVERIFY(granted);
    answer = post(QStringLiteral("/v1/permissions/grant"), {{"permission", " git.push"}});
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.code(), QStringLiteral("unknown_permission"));
    QCOMPARE(post(QStringLiteral("/v1/permissions/grant"), {}).code(), QStringLiteral("unknown_permission"));
    answer = post(QStringLiteral("/v1/permissions/revoke"), {{"permission", "git.push"}});
    QCOMPARE(answer.status, 200);
    const QJsonArray before = answer.json().value("permissions").toArray();
    answer = post(QStringLiteral("/v1/permissions/revoke"), {{"permission", "git.push"}});
    QCOMPARE(answer.json().value("permissions").toArray(), before);
    QCOMPARE(get(QStringLiteral("/v1/permissions/pending")).json(), QJsonObject({{"pending", QJsonArray()}}));
    answer = post(QStringLiteral("/v1/permissions/resolve"), {{"ask_id", "   "}});
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.code(), QStringLiteral("ask_id_required"));
    answer = post(QStringLiteral("/v1/permissions/resolve"), {{"ask_id", "nope"}, {"allow", true}});
    QCOMPARE(answer.status, 404);
    QCOMPARE(answer.code(), QStringLiteral("ask_not_found"));
    QCOMPARE(get(QStringLiteral("/v1/permissions")).json().value("permissions").toArray().isEmpty(), false);
}

void TestLocalApiRoutes::callsForNoConversationSeeNoOutput_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QJsonObject>("body");
    const QString spill = QStringLiteral(".vorlex/tool-output/") + RuntimeOutput::ownedFileName(QString(), "api.txt");
    QTest::newRow("file read route") << "/v1/files/read" << QJsonObject{{"path", spill}};
    QTest::newRow("file listing route") << "/v1/files?path=.vorlex/tool-output" << QJsonObject();
    QTest::newRow("tool call with no conversation")
        << "/v1/tools/invoke" << QJsonObject{{"name", "fs.read"}, {"input", QJsonObject{{"path", spill}}}};
    QTest::newRow("tool call listing the spills")
        << "/v1/tools/invoke" << QJsonObject{{"name", "fs.list"}, {"input", QJsonObject{{"path", ".vorlex/tool-output"}}}};
}

// The host's file routes run tools for no conversation: what one client's
// conversation-less call left in the shared output folders is no other's to
// read, so such a call sees none of it.
void TestLocalApiRoutes::callsForNoConversationSeeNoOutput()
{
    QFETCH(QString, route);
    QFETCH(QJsonObject, body);
    writeFile(m_ws + QStringLiteral("/.vorlex/tool-output/") + RuntimeOutput::ownedFileName(QString(), "api.txt"),
              "another client's output\n");
    const ServedAnswer answer = body.isEmpty() ? get(route) : post(route, body);
    // A read is refused (its answer names the path asked for); a listing names no such file.
    QVERIFY2(!answer.body.contains("another client's output") && (answer.status != 200 || !answer.body.contains("-api.txt")),
             answer.body.constData());
}

void TestLocalApiRoutes::tools()
{
    ServedAnswer answer = get(QStringLiteral("/v1/tools"));
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.json().value("tools").toArray().size() > 10);
    QVERIFY(answer.json().value("metrics").isObject());

    // Reserved names of the input are dropped like any outside input.
    answer = post(QStringLiteral("/v1/tools/invoke"),
                  {{"name", "fs.read"}, {"input", QJsonObject{{"path", "README.md"}, {"_host_user_approved", true}}}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("content").toString(), QStringLiteral("hello needle world\n"));

    answer = post(QStringLiteral("/v1/tools/invoke"), {{"name", "no.such.tool"}, {"request_id", "mine-1"}});
    QCOMPARE(answer.status, 404);
    QCOMPARE(answer.code(), QStringLiteral("tool_not_found"));
    QCOMPARE(answer.json().value("error").toObject().value("request_id").toString(), QStringLiteral("mine-1"));

    answer = post(QStringLiteral("/v1/tools/cancel"), {{"request_id", ""}});
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.message(), QStringLiteral("request_id is required"));
    answer = post(QStringLiteral("/v1/tools/cancel"), {{"request_id", "not-running"}});
    QCOMPARE(answer.status, 404);
    QCOMPARE(answer.json(), QJsonObject({{"ok", false}, {"request_id", "not-running"}}));
}

namespace {
// A tool that runs until its call is cancelled.
class UntilCancelled final : public ITool {
public:
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = QStringLiteral("test.until_cancelled");
        d.defaultTimeoutMs = 60000;
        d.supportsCancellation = true;
        return d;
    }
    ToolResult execute(const QJsonObject &, const ToolExecutionContext &ctx) override
    {
        ToolResult result;
        while (!toolShouldAbort(ctx, &result))
            QThread::msleep(5);
        return result;
    }
};
} // namespace

// The tree is walked on the server's pool; a remote closing meanwhile must
// not free the backend under the walk.
void TestLocalApiRoutes::treeWalkOutlivesAClosedRemote()
{
    ApiFixture f;
    QVERIFY(f.listening);
    ReadGate gate;
    gate.call = HeldCall::Stat;
    QVERIFY(openHeldRemote(f.workspace, &gate, QStringLiteral("a.txt"), "kept\n"));
    // The resolver's own stat goes first; the route's follows.
    gate.pass = 1;
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(getRequest("/v1/files/tree"));
    QTRY_VERIFY_WITH_TIMEOUT(gate.entered.available() > 0, 10000);
    const HeldClose closed = closeWhileReadHeld(f.workspace, &gate);
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 10000);
    const HttpAnswer answer = parseAnswers(client.received).first();
    QCOMPARE(answer.status, 200);
    const QJsonArray entries = QJsonDocument::fromJson(answer.body).object().value("entries").toArray();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().toObject().value("absolute_path").toString(), QStringLiteral("/home/dev/p/a.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

void TestLocalApiRoutes::slowRoutesHoldNoOtherConnection()
{
    // In this process: a call runs on the server's pool while the server's
    // thread, this one, serves another connection.
    ApiFixture f;
    QVERIFY(f.listening);
    QVERIFY(f.tools.registerTool(std::make_unique<UntilCancelled>()));
    RawClient slow(f.port());
    RawClient other(f.port());
    QVERIFY(slow.waitConnected());
    QVERIFY(other.waitConnected());
    const QByteArray body = R"({"name":"test.until_cancelled","input":{"_task_id":"forged"}})";
    slow.send("POST /v1/tools/invoke HTTP/1.1\r\nx-vorlex-token: " + kToken.toUtf8()
              + "\r\nx-request-id: long-call\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
              + body);
    other.send(getRequest("/v1/status"));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(other.received).size(), 1, 10000);
    QCOMPARE(parseAnswers(other.received).first().status, 200);
    QVERIFY(slow.received.isEmpty());
    // The call is found once its pool thread has started it; until then a
    // cancel answers 404 and is sent again.
    const QByteArray cancel = R"({"request_id":"long-call"})";
    const auto sendCancel = [&other, &cancel] {
        other.send("POST /v1/tools/cancel HTTP/1.1\r\nx-vorlex-token: " + kToken.toUtf8() + "\r\nContent-Length: "
                   + QByteArray::number(cancel.size()) + "\r\n\r\n" + cancel);
    };
    int sent = 1;
    sendCancel();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QList<HttpAnswer> answers = parseAnswers(other.received);
            if (answers.size() < sent + 1)
                return false;
            if (answers.last().status == 200)
                return true;
            ++sent;
            sendCancel();
            return false;
        }(),
        10000);
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(slow.received).size(), 1, 10000);
    const HttpAnswer ended = parseAnswers(slow.received).first();
    QCOMPARE(ended.status, 499);
    QCOMPARE(QJsonDocument::fromJson(ended.body).object().value("error").toObject().value("code").toString(),
             QStringLiteral("cancelled"));

    // Of the program: a grep and a git run on one connection while the other is served.
    ServedConnection busy(m_program->port(), m_program->token());
    ServedConnection free(m_program->port(), m_program->token());
    QVERIFY(busy.send("POST", QStringLiteral("/v1/search/grep"), compact({{"query", "needle"}})));
    QVERIFY(busy.send("POST", QStringLiteral("/v1/git/run"), compact({{"args", QJsonArray{"log", "--oneline"}}})));
    QCOMPARE(free.request("GET", QStringLiteral("/v1/status")).status, 200);
    QCOMPARE(busy.receive().status, 200);
    QCOMPARE(busy.receive().json().value("ok").toBool(), true);
}

void TestLocalApiRoutes::gitRun_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("exitCode");
    // What the error message or git's output holds.
    QTest::addColumn<QString>("says");
    const auto args = [](std::initializer_list<QString> list) {
        QJsonArray array;
        for (const QString &arg : list)
            array.append(arg);
        return QJsonObject{{"args", array}};
    };
    QTest::newRow("status runs under git.read") << args({"status", "--porcelain"}) << 200 << "" << 0 << QString();
    QTest::newRow("exit code 1 is ok false") << args({"diff", "--quiet", "HEAD~0", "--", "nope"}) << 200 << "" << 0
                                             << QString();
    QTest::newRow("no arguments") << args({}) << 400 << "invalid_git_args" << 0 << QString();
    QTest::newRow("args not an array") << QJsonObject{{"args", "status"}} << 400 << "invalid_git_args" << 0
                                       << QString();
    QTest::newRow("a number among the args") << QJsonObject{{"args", QJsonArray{"status", 1}}} << 400
                                             << "invalid_input" << 0 << QString();
    QTest::newRow("options only") << args({"--version"}) << 400 << "invalid_git_args" << 0 << QString();
    QTest::newRow("-C elsewhere") << args({"-C", "/", "status"}) << 400 << "invalid_git_args" << 0 << QString();
    QTest::newRow("--work-tree=") << args({"--work-tree=/", "status"}) << 400 << "invalid_git_args" << 0
                                  << QString();
    QTest::newRow("fsmonitor runs a program under git.read")
        << args({"-c", "core.fsmonitor=touch /tmp/pwned-la", "status"}) << 400 << "invalid_git_args" << 0
        << QString();
    QTest::newRow("pager config") << args({"-c", "core.pager=sh -c id", "log"}) << 400 << "invalid_git_args" << 0
                                  << QString();
    QTest::newRow("ssh command") << args({"-c", "core.sshCommand=touch /tmp/pwned-la", "fetch"}) << 400
                                 << "invalid_git_args" << 0 << QString();
    QTest::newRow("upload-pack") << args({"fetch", "--upload-pack=touch /tmp/pwned-la", "origin"}) << 400
                                 << "invalid_git_args" << 0 << QString();
    QTest::newRow("grep -O runs a pager") << args({"grep", "-Otouch /tmp/pwned-la", "needle"}) << 400
                                          << "invalid_git_args" << 0 << QString();
    QTest::newRow("diff --output writes outside")
        << args({"diff", "--output=/tmp/pwned-la"}) << 400 << "invalid_git_args" << 0 << QString();
    // The outside file's text must not come back, in whatever form the
    // option names it.
    const QString secret = m_outside + QStringLiteral("/secret.txt");
    const QString outside = QStringLiteral("names a path outside the workspace");
    QTest::newRow("blame --contents= outside") << args({"blame", "--contents=" + secret, "README.md"}) << 400
                                               << "invalid_git_args" << 0 << outside;
    QTest::newRow("blame --contents through a link") << args({"blame", "--contents", "out/secret.txt", "README.md"})
                                                     << 400 << "invalid_git_args" << 0 << outside;
    QTest::newRow("blame --contents abbreviated, climbing")
        << args({"blame", "--cont=../outside/secret.txt", "README.md"}) << 400 << "invalid_git_args" << 0
        << outside;
    QTest::newRow("blame -S stuck outside") << args({"blame", "-S../outside/secret.txt", "README.md"}) << 400
                                            << "invalid_git_args" << 0 << outside;
    QTest::newRow("blame --ignore-revs-file outside") << args({"blame", "--ignore-revs-file", secret, "README.md"})
                                                      << 400 << "invalid_git_args" << 0 << outside;
    QTest::newRow("grep -f through a link") << args({"grep", "-f", "out/secret.txt"}) << 400 << "invalid_git_args"
                                            << 0 << outside;
    QTest::newRow("log of paths on standard input")
        << QJsonObject{{"args", QJsonArray{"log", "-p", "--stdin"}}, {"stdin", "HEAD\n--\n../outside/secret.txt\n"}}
        << 400 << "invalid_git_args" << 0 << "a path on standard input lies outside the workspace";
    QTest::newRow("blame --contents inside") << args({"blame", "--contents", "sub/a.txt", "README.md"}) << 200 << ""
                                             << 0 << "alpha needle";
    QTest::newRow("commit needs git.write") << args({"commit", "--allow-empty", "-m", "x"}) << 403
                                            << "permission_requires_ask" << 0 << QString();
}

void TestLocalApiRoutes::gitRun()
{
    QFETCH(QJsonObject, body);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QFile::remove(QStringLiteral("/tmp/pwned-la"));
    const ServedAnswer answer = post(QStringLiteral("/v1/git/run"), body);
    QCOMPARE(answer.status, status);
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/pwned-la")));
    QVERIFY2(!answer.body.contains("secret needle"), answer.body.constData());
    if (status != 200) {
        QCOMPARE(answer.code(), code);
        QVERIFY2(answer.message().contains(says), qPrintable(answer.message()));
        if (code == QLatin1String("permission_requires_ask"))
            QCOMPARE(answer.message(), QStringLiteral("Permission 'git.write' is not allowed (requires_ask)"));
        return;
    }
    const QJsonObject json = answer.json();
    QCOMPARE(json.keys(), (QStringList{"exit_code", "ok", "stderr", "stdout"}));
    QCOMPARE(json.value("exit_code").toInt(), exitCode);
    QCOMPARE(json.value("ok").toBool(), exitCode == 0);
    QVERIFY2(json.value("stdout").toString().contains(says), qPrintable(json.value("stderr").toString()));
}

void TestLocalApiRoutes::gitToolRoutes()
{
    ServedAnswer answer = get(QStringLiteral("/v1/git/status"));
    QCOMPARE(answer.status, 200);
    // Not a number reads as 0, which the tool judges.
    answer = get(QStringLiteral("/v1/git/log?max_count=abc"));
    QCOMPARE(answer.json().value("error").toObject().value("details").toObject().value("path").toString(),
             QStringLiteral("max_count"));
    answer = get(QStringLiteral("/v1/git/log?max_count=1"));
    QCOMPARE(answer.status, 200);
    answer = get(QStringLiteral("/v1/git/log"));
    QCOMPARE(answer.status, 200);
    answer = m_conn->request("POST", QStringLiteral("/v1/git/log"), R"({"max_count":1})");
    QCOMPARE(answer.status, 200);
    answer = get(QStringLiteral("/v1/git/diff?staged=yes"));
    QCOMPARE(answer.status, 200);
    answer = get(QStringLiteral("/v1/git/diff?staged=true&path=README.md"));
    QCOMPARE(answer.status, 200);
    answer = m_conn->request("POST", QStringLiteral("/v1/git/diff"), "[]");
    QCOMPARE(answer.code(), QStringLiteral("invalid_json"));
    // A failing git run is inside the 200 answer.
    answer = post(QStringLiteral("/v1/git/run"), {{"args", QJsonArray{"rev-parse", "--verify", "no-such-ref"}},
                                                  {"timeout_ms", 50}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("ok").toBool(), false);
    QVERIFY(answer.json().value("exit_code").toInt() != 0);
}

void TestLocalApiRoutes::gitServiceRunsThroughTheHost()
{
    // A workbench's git service whose workspace lies on the host: every
    // command it sends goes through the route and must pass its checks.
    grant(QStringLiteral("git.write"));
    grant(QStringLiteral("git.push"));
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(m_ws).ok);
    GitService service(&workspace, &bus);
    service.setRemoteEndpoint(QStringLiteral("127.0.0.1"), m_program->port(), m_program->token());
    QStringList failures;
    connect(&service, &GitService::operationFinished, this, [&failures](bool ok, const QString &summary) {
        if (!ok)
            failures.append(summary);
    });
    QVERIFY(service.refreshBlocking(20000));
    QCOMPARE(service.snapshot().branch, QStringLiteral("main"));

    const auto waitIdle = [&service] { QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 20000); };
    writeFile(m_ws + QStringLiteral("/sub/a.txt"), "alpha needle changed\n");
    QSignalSpy done(&service, &GitService::operationFinished);
    service.stage({QStringLiteral("sub/a.txt")});
    QTRY_VERIFY_WITH_TIMEOUT(done.count() >= 1, 20000);
    waitIdle();
    QString diff;
    bool diffDone = false;
    service.requestDiff(QStringLiteral("sub/a.txt"), GitDiffKind::Staged, [&](bool ok, const QString &out, const QString &) {
        diffDone = ok;
        diff = out;
    });
    QTRY_VERIFY_WITH_TIMEOUT(diffDone, 20000);
    QVERIFY(diff.contains(QStringLiteral("changed")));
    service.commit(QStringLiteral("second through the host"));
    QTRY_VERIFY_WITH_TIMEOUT(done.count() >= 2, 20000);
    waitIdle();
    service.createBranch(QStringLiteral("topic"), true);
    waitIdle();
    service.checkout(QStringLiteral("main"));
    waitIdle();
    service.push();
    waitIdle();
    service.fetch();
    waitIdle();
    bool shown = false;
    service.requestCommitShow(QStringLiteral("HEAD"), [&](bool ok, const QString &, const QString &) { shown = ok; });
    QTRY_VERIFY_WITH_TIMEOUT(shown, 20000);
    QVERIFY(service.refreshBlocking(20000));
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral(" | "))));
    const ProcessRun log = runProgram(QStringLiteral("git"), {"-C", m_bare, "log", "--format=%s", "-1", "main"});
    QCOMPARE(log.out.trimmed(), QByteArray("second through the host"));
    revoke(QStringLiteral("git.write"));
    revoke(QStringLiteral("git.push"));
}

void TestLocalApiRoutes::languageServers()
{
    if (QStandardPaths::findExecutable(QStringLiteral("clangd")).isEmpty())
        QSKIP("clangd is missing: run scripts/deps.sh");
    ServedAnswer answer = get(QStringLiteral("/v1/lsp/snapshot"));
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.json().contains("servers"));
    QCOMPARE(m_conn->request("POST", QStringLiteral("/v1/lsp/ensure"), "not read").status, 200);

    const QString text = QString::fromUtf8(readFile(m_ws + QStringLiteral("/main.cpp")));
    answer = post(QStringLiteral("/v1/lsp/sync"), {{"op", "open"}, {"path", m_ws + "/main.cpp"}, {"text", text}});
    QCOMPARE(answer.json(), QJsonObject({{"ok", true}}));
    // The definition of answer() from its call; the server may still be
    // starting, so asked until it answers.
    QJsonObject reply;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            reply = post(QStringLiteral("/v1/lsp/request"), {{"method", "definition"},
                                                              {"path", m_ws + "/main.cpp"},
                                                              {"line", 2},
                                                              {"column", 22},
                                                              {"timeout_ms", 5000}})
                        .json();
            return !reply.value("locations").toArray().isEmpty();
        }(),
        60000);
    QCOMPARE(reply.value("locations").toArray().first().toObject().value("line").toInt(), 1);
    answer = post(QStringLiteral("/v1/lsp/request"), {{"method", "nope"}, {"path", m_ws + "/main.cpp"}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json(), QJsonObject({{"ok", false}, {"error", "Unsupported LSP method"}}));
    QCOMPARE(post(QStringLiteral("/v1/lsp/sync"), {{"op", "close"}, {"path", m_ws + "/main.cpp"}}).status, 200);

    grant(QStringLiteral("fs.write"));
    answer = post(QStringLiteral("/v1/lsp/apply-edit"), {});
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.json().value("ok").toBool(), false);
    QVERIFY(!answer.json().value("error").toString().isEmpty());
    const QString uri = QUrl::fromLocalFile(m_ws + QStringLiteral("/main.cpp")).toString();
    const QJsonObject edit{{"changes", QJsonObject{{uri, QJsonArray{QJsonObject{
        {"range", QJsonObject{{"start", QJsonObject{{"line", 0}, {"character", 0}}},
                              {"end", QJsonObject{{"line", 0}, {"character", 0}}}}},
        {"newText", "// edited\n"}}}}}}};
    answer = post(QStringLiteral("/v1/lsp/apply-edit"), {{"edit", edit}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("files_changed").toInt(), 1);
    QVERIFY(readFile(m_ws + QStringLiteral("/main.cpp")).startsWith("// edited\n"));
    revoke(QStringLiteral("fs.write"));
}

// Blanks at the ends of the folder belong to its name: beside "sub", the
// terminal starts in "sub ".
void TestLocalApiRoutes::terminalStartsInTheExactFolder()
{
    grant(QStringLiteral("terminal.session"));
    QVERIFY(QDir().mkpath(m_ws + QStringLiteral("/sub")));
    QVERIFY(QDir().mkpath(m_ws + QStringLiteral("/sub ")));
    const QByteArray body = QJsonDocument(QJsonObject{{"cwd", m_ws + QStringLiteral("/sub ")}}).toJson(QJsonDocument::Compact);
    const ServedAnswer answer = m_conn->request("POST", QStringLiteral("/v1/terminals"), body);
    QCOMPARE(answer.status, 201);
    QCOMPARE(answer.json().value("cwd").toString(), m_ws + QStringLiteral("/sub "));
    const QString id = answer.json().value("id").toString();
    QCOMPARE(m_conn->request("DELETE", QStringLiteral("/v1/terminals/") + id, QByteArray()).status, 200);
}

void TestLocalApiRoutes::terminals()
{
    grant(QStringLiteral("terminal.session"));
    ServedAnswer answer = m_conn->request("POST", QStringLiteral("/v1/terminals"), R"({"cols":-5,"rows":0})");
    QCOMPARE(answer.status, 201);
    const QJsonObject created = answer.json();
    const QString id = created.value("id").toString();
    QCOMPARE(created.value("cols").toInt(), 80);
    QCOMPARE(created.value("rows").toInt(), 24);
    QCOMPARE(created.value("cwd").toString(), m_ws);
    const QString base = QStringLiteral("/v1/terminals/") + id;

    QCOMPARE(get(QStringLiteral("/v1/terminals")).json().value("terminals").toArray().size(), 1);
    QCOMPARE(get(base).json().value("id").toString(), id);
    answer = post(base + QStringLiteral("/write"), {{"text", "echo mark-$((6*7))"}});
    QCOMPARE(answer.json(), QJsonObject({{"ok", true}, {"id", id}}));
    QString text;
    qint64 seq = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QJsonObject output = get(base + QStringLiteral("/output?after=%1").arg(seq)).json();
            text += output.value("text").toString();
            seq = output.value("seq").toInteger();
            return text.contains(QStringLiteral("mark-42"));
        }(),
        15000);
    // Read again from the same place: nothing new, the same number.
    const QJsonObject again = get(base + QStringLiteral("/output?after=%1").arg(seq)).json();
    QCOMPARE(again.value("text").toString(), QString());
    QCOMPARE(again.value("seq").toInteger(), seq);
    QVERIFY(again.value("first_seq").toInteger() <= seq + 1);

    QCOMPARE(post(base + QStringLiteral("/resize"), {{"cols", 0}, {"rows", 10}}).code(), QStringLiteral("invalid_size"));
    QCOMPARE(post(base + QStringLiteral("/resize"), {{"cols", 100}, {"rows", 30}}).status, 200);
    QCOMPARE(get(base).json().value("cols").toInt(), 100);
    QTRY_VERIFY_WITH_TIMEOUT(get(base + QStringLiteral("/snapshot")).json().value("text").toString().contains(
                                 QStringLiteral("mark-42")),
                             10000);
    QCOMPARE(post(base + QStringLiteral("/write"), {{"text", ""}}).code(), QStringLiteral("missing_text"));
    answer = post(QStringLiteral("/v1/terminals/term-999/write"), {{"text", "x"}});
    QCOMPARE(answer.status, 404);
    QCOMPARE(answer.code(), QStringLiteral("terminal_write_failed"));

    // More than the kept chunks between two reads: the gap shows.
    answer = post(base + QStringLiteral("/write"),
                  {{"text", "for i in $(seq 1 700); do echo line-$i; sleep 0.005; done; echo loop-$((1+1))done"}});
    QCOMPARE(answer.status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(get(base + QStringLiteral("/snapshot")).json().value("text").toString().contains(
                                 QStringLiteral("loop-2done")),
                             30000);
    const QJsonObject late = get(base + QStringLiteral("/output?after=%1").arg(seq)).json();
    const qint64 lastSeq = late.value("seq").toInteger();
    QVERIFY2(lastSeq - seq > 400, qPrintable(QString::number(lastSeq - seq)));
    QCOMPARE(late.value("first_seq").toInteger(), lastSeq - 399);
    QVERIFY(late.value("first_seq").toInteger() > seq + 1);
    for (const char *key : {"conpty", "error", "exit_code", "id", "seq", "state", "text"})
        QVERIFY(late.contains(QLatin1String(key)));

    QCOMPARE(m_conn->request("DELETE", base).json(), QJsonObject({{"ok", true}, {"id", id}}));
    QCOMPARE(m_conn->request("DELETE", base).status, 404);
    QCOMPARE(get(base + QStringLiteral("/output")).code(), QStringLiteral("terminal_not_found"));
    revoke(QStringLiteral("terminal.session"));
}

void TestLocalApiRoutes::terminalClosedWhileCreated()
{
    grant(QStringLiteral("terminal.session"));
    // Creations answered while other connections close what they make: each
    // creation answers once, 201 or 404, and the program lives on.
    for (int round = 0; round < 5; ++round) {
        ServedConnection creator(m_program->port(), m_program->token());
        ServedConnection closer(m_program->port(), m_program->token());
        QVERIFY(creator.send("POST", QStringLiteral("/v1/terminals"), QByteArray()));
        QString id;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QJsonArray list =
                    closer.request("GET", QStringLiteral("/v1/terminals")).json().value("terminals").toArray();
                if (list.isEmpty())
                    return false;
                id = list.last().toObject().value("id").toString();
                return true;
            }(),
            10000);
        QVERIFY(closer.request("DELETE", QStringLiteral("/v1/terminals/") + id).status == 200);
        const ServedAnswer answer = creator.receive(10000);
        QVERIFY2(answer.status == 201 || answer.status == 404, answer.body.constData());
        QCOMPARE(closer.request("GET", QStringLiteral("/v1/status")).status, 200);
    }
    QCOMPARE(get(QStringLiteral("/v1/terminals")).json().value("terminals").toArray().size(), 0);
    revoke(QStringLiteral("terminal.session"));
}

void TestLocalApiRoutes::typedTasks()
{
    ServedAnswer answer = post(QStringLiteral("/v1/terminal/run"), {{"command", "echo hi"}});
    QCOMPARE(answer.status, 403);
    QVERIFY(answer.code().startsWith(QStringLiteral("permission_")));
    grant(QStringLiteral("terminal.execute"));
    answer = post(QStringLiteral("/v1/terminal/run"), {});
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.code(), QStringLiteral("invalid_input"));
    QCOMPARE(answer.message(), QStringLiteral("command is required"));
    const QByteArray body = compact({{"command", "echo from-task"}});
    answer = m_conn->request("POST", QStringLiteral("/v1/terminal/run"), body, {{"Idempotency-Key", "k-1"}});
    QCOMPARE(answer.status, 202);
    QVERIFY(answer.head.contains("202 Accepted"));
    QCOMPARE(answer.json().value("replayed").toBool(), false);
    const QString taskId = answer.json().value("id").toString();
    answer = m_conn->request("POST", QStringLiteral("/v1/terminal/run"), body, {{"Idempotency-Key", "k-1"}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("replayed").toBool(), true);
    QCOMPARE(answer.json().value("id").toString(), taskId);
    QTRY_COMPARE_WITH_TIMEOUT(get(QStringLiteral("/v1/tasks/") + taskId).json().value("status").toString(),
                              QStringLiteral("completed"), 20000);
    revoke(QStringLiteral("terminal.execute"));

    const QByteArray agent = compact({{"provider", "scripted"}, {"plan", QJsonArray{QJsonObject{{"type", "final"}}}}});
    answer = m_conn->request("POST", QStringLiteral("/v1/agent/tasks"), agent, {{"Idempotency-Key", "a-1"}});
    QCOMPARE(answer.status, 202);
    answer = m_conn->request("POST", QStringLiteral("/v1/agent/tasks"), agent, {{"Idempotency-Key", "a-1"}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.json().value("replayed").toBool(), true);
    answer = post(QStringLiteral("/v1/agent/tasks"), {{"prompt", ""}});
    QCOMPARE(answer.status, 400);
}

// The variables and input of a terminal call reach whoever answers the ask:
// the refusal of the tool route and the pending ask of an agent run.
void TestLocalApiRoutes::terminalAskShowsWhatRunsBesideTheCommand()
{
    const QJsonObject env{{"GIT_CONFIG_COUNT", "1"},
                          {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                          {"GIT_CONFIG_VALUE_0", "touch M; false"}};
    const QString reason = QStringLiteral("Auto-review: shell command requires approval before running.");
    const QJsonObject input{{"command", "git status"},
                            {"env", env},
                            {"stdin", "y\n"},
                            {"request_smart_mode_approval", true},
                            {"smart_mode_block_reason", reason}};
    const ServedAnswer refused =
        post(QStringLiteral("/v1/tools/invoke"), {{"name", "terminal.execute"}, {"input", input}});
    QCOMPARE(refused.status, 403);
    QCOMPARE(refused.code(), QStringLiteral("permission_requires_ask"));
    const QJsonObject details = refused.json().value("error").toObject().value("details").toObject();
    QCOMPARE(details.value("command").toString(), QStringLiteral("git status"));
    QCOMPARE(details.value("env").toObject(), env);
    QCOMPARE(details.value("stdin").toString(), QStringLiteral("y\n"));
    QVERIFY(!QFile::exists(m_ws + QStringLiteral("/M")));

    const QJsonObject task{{"provider", "scripted"},
                           {"allowed_tools", QJsonArray{"terminal.execute"}},
                           {"plan", QJsonArray{QJsonObject{{"tool", "terminal.execute"}, {"input", input}}}}};
    const ServedAnswer started = post(QStringLiteral("/v1/agent/tasks"), task);
    QCOMPARE(started.status, 202);
    const auto pending = [this] {
        return get(QStringLiteral("/v1/permissions/pending")).json().value("pending").toArray();
    };
    QTRY_COMPARE_WITH_TIMEOUT(pending().size(), 1, 20000);
    const QJsonObject ask = pending().first().toObject();
    QCOMPARE(ask.value("permission").toString(), QStringLiteral("terminal.execute"));
    const QJsonObject context = ask.value("context").toObject();
    QCOMPARE(context.value("command").toString(), QStringLiteral("git status"));
    QCOMPARE(context.value("env").toObject(), env);
    QCOMPARE(context.value("stdin").toString(), QStringLiteral("y\n"));
    const QJsonObject deny{{"ask_id", ask.value("ask_id")}, {"allow", false}};
    QCOMPARE(post(QStringLiteral("/v1/permissions/resolve"), deny).status, 200);
    const QString taskId = started.json().value("id").toString();
    QTRY_VERIFY_WITH_TIMEOUT(get(QStringLiteral("/v1/tasks/") + taskId).json().value("status").toString()
                                 != QLatin1String("running"),
                             20000);
    QVERIFY(!QFile::exists(m_ws + QStringLiteral("/M")));
}

void TestLocalApiRoutes::aiConfig()
{
    const QString key = QStringLiteral("sk-secret-provider-key-0123456789");
    ServedAnswer answer = get(QStringLiteral("/v1/ai/config"));
    QCOMPARE(answer.status, 200);
    const QJsonObject before = answer.json();
    answer = m_conn->request("PUT", QStringLiteral("/v1/ai/config"), compact({{"api_key", key}}));
    QCOMPARE(answer.code(), QStringLiteral("byok_removed"));
    QCOMPARE(get(QStringLiteral("/v1/ai/config")).json(), before);
    answer = post(QStringLiteral("/v1/ai/config"), {{"byok", QJsonObject{{"openai", key}}}});
    QVERIFY(answer.status == 200 || answer.status == 400);
    QVERIFY(!answer.body.contains(key.toUtf8()));
    QVERIFY(!get(QStringLiteral("/v1/ai/config")).body.contains(key.toUtf8()));
    QVERIFY(!get(QStringLiteral("/v1/status")).body.contains(key.toUtf8()));
}

void TestLocalApiRoutes::networkAccessManager()
{
    QNetworkAccessManager manager;
    const auto send = [&](const QByteArray &verb, const QString &path, const QByteArray &body) {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_program->port()).arg(path)));
        request.setRawHeader("x-vorlex-token", m_program->token().toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(20000);
        reply->deleteLater();
        return qMakePair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll());
    };
    auto [status, body] = send("POST", QStringLiteral("/v1/files/read"), R"({"path":"README.md"})");
    QCOMPARE(status, 200);
    QVERIFY(body.contains("hello needle world"));
    std::tie(status, body) = send("GET", QStringLiteral("/v1/files/tree?path=sub&max_files=999999"), {});
    QCOMPARE(status, 200);
    std::tie(status, body) = send("POST", QStringLiteral("/v1/search/grep"), R"({"query":"needle"})");
    QCOMPARE(status, 200);
    std::tie(status, body) = send("PATCH", QStringLiteral("/v1/git/run"), "{}");
    QCOMPARE(status, 405);
}

void TestLocalApiRoutes::hostMode()
{
    ServedProgram host(ServedProgram::Mode::Host);
    QVERIFY(host.isServing());
    ServedConnection conn(host.port(), host.token());
    QCOMPARE(conn.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
    QCOMPARE(conn.request("GET", QStringLiteral("/v1/files/tree?path=out")).code(),
             QStringLiteral("path_outside_workspace"));
    QCOMPARE(conn.request("GET", QStringLiteral("/v1/files/tree?path=sub")).json().value("count").toInt(), 3);
    QCOMPARE(conn.post(QStringLiteral("/v1/files/read"), {{"path", "README.md"}}).status, 200);
    QCOMPARE(conn.post(QStringLiteral("/v1/search/grep"), {{"query", "needle"}}).json().value("count").toInt(), 2);
    QCOMPARE(conn.post(QStringLiteral("/v1/git/run"), {{"args", QJsonArray{"status"}}}).json().value("ok").toBool(),
             true);
    ServedConnection wrong(host.port(), host.token() + QLatin1Char('x'));
    QCOMPARE(wrong.request("GET", QStringLiteral("/v1/files/tree")).status, 401);
}

namespace {
// The workbench's side of a tool: its definition only; the call runs on the host.
class DefinitionOnly final : public ITool {
public:
    explicit DefinitionOnly(ToolDefinition definition) : m_definition(std::move(definition)) {}
    ToolDefinition definition() const override { return m_definition; }
    ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override
    {
        return ToolResult::fail(500, QStringLiteral("ran_locally"), QStringLiteral("must run on the host"));
    }

private:
    ToolDefinition m_definition;
};
} // namespace

void TestLocalApiRoutes::forwardedApprovedCallRunsOnce()
{
    ServedProgram host(ServedProgram::Mode::Host);
    QVERIFY(host.isServing());
    ServedConnection conn(host.port(), host.token());
    QCOMPARE(conn.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
    const QJsonArray catalog = conn.request("GET", QStringLiteral("/v1/tools")).json().value("tools").toArray();
    // The host grants the workbench's usual permissions for its run; one
    // taken back there must be asked, or come with the user's answer.
    QCOMPARE(conn.post(QStringLiteral("/v1/permissions/revoke"), {{"permission", "fs.write"}}).status, 200);

    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    ToolRegistry registry(&permissions, &bus, &workspace);
    ToolDefinition write;
    write.name = QStringLiteral("fs.write");
    write.requiredPermissions = {QStringLiteral("fs.write")};
    write.defaultTimeoutMs = 30000;
    QVERIFY(registry.registerTool(std::make_unique<DefinitionOnly>(write)));
    registry.setRemoteEndpoint(QStringLiteral("127.0.0.1"), host.port(), host.token());
    QVERIFY(!catalog.isEmpty());

    ToolInvokeOptions options;
    options.userApproved = true;
    options.approvedPermissions = {QStringLiteral("fs.write")};
    options.conversationId = QStringLiteral("conv-1");
    const ToolResult result = registry.invoke(
        QStringLiteral("fs.write"), {{"path", "forwarded.txt"}, {"content", "approved once\n"}}, options);
    QVERIFY2(result.ok, qPrintable(result.errorCode + QLatin1Char(' ') + result.errorMessage));
    QCOMPARE(readFile(m_ws + QStringLiteral("/forwarded.txt")), QByteArray("approved once\n"));
    // Nothing was asked on the host, and no grant was left behind.
    QCOMPARE(conn.request("GET", QStringLiteral("/v1/permissions/pending")).json().value("pending").toArray().size(), 0);
    const ServedAnswer unapproved =
        conn.post(QStringLiteral("/v1/tools/invoke"), {{"name", "fs.write"},
                                                       {"input", QJsonObject{{"path", "forwarded.txt"}, {"content", "x"}}}});
    QCOMPARE(unapproved.status, 403);
    // An approval for another permission lets nothing else through.
    const ServedAnswer other = conn.post(
        QStringLiteral("/v1/tools/invoke"),
        {{"name", "fs.write"}, {"input", QJsonObject{{"path", "forwarded.txt"}, {"content", "x"}}},
         {"user_approved", true}, {"approved_permissions", QJsonArray{"git.write"}}});
    QCOMPARE(other.status, 403);
    QCOMPARE(readFile(m_ws + QStringLiteral("/forwarded.txt")), QByteArray("approved once\n"));
    QFile::remove(m_ws + QStringLiteral("/forwarded.txt"));
}

// Two clients of one host: each lists, reads, types into and closes only the
// terminals it made, and each starts in its own folder.
void TestLocalApiRoutes::clientTerminalsAreTheirOwn()
{
    grant(QStringLiteral("terminal.session"));
    QVERIFY(openWorkspace());
    QStringList tokens;
    QStringList roots;
    for (const char *name : {"client-a", "client-b"}) {
        const QString root = QDir(m_outside).canonicalPath() + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(QDir().mkpath(root));
        const ServedAnswer opened = post(QStringLiteral("/v1/projects/open"), {{"path", root}, {"client", true}});
        QCOMPARE(opened.status, 200);
        tokens << opened.json().value("client_token").toString();
        roots << root;
    }
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    const ServedAnswer made = a.request("POST", QStringLiteral("/v1/terminals"), "{}");
    QCOMPARE(made.status, 201);
    const QString id = made.json().value("id").toString();
    QCOMPARE(made.json().value("cwd").toString(), roots.at(0));
    const QString base = QStringLiteral("/v1/terminals/") + id;
    const auto ids = [](ServedConnection &client) {
        QStringList out;
        for (const QJsonValue &t : client.request("GET", QStringLiteral("/v1/terminals")).json().value("terminals").toArray())
            out << t.toObject().value("id").toString();
        return out;
    };
    QCOMPARE(ids(a), QStringList{id});
    QVERIFY(!ids(b).contains(id));
    QVERIFY(ids(*m_conn).contains(id));
    QCOMPARE(b.request("GET", base).status, 404);
    QCOMPARE(b.request("GET", base + QStringLiteral("/snapshot")).status, 404);
    QCOMPARE(b.request("GET", base + QStringLiteral("/output?after=0")).status, 404);
    QCOMPARE(b.post(base + QStringLiteral("/write"), {{"text", "echo typed-by-b"}}).status, 404);
    QCOMPARE(b.post(base + QStringLiteral("/resize"), {{"cols", 90}, {"rows", 20}}).status, 404);
    QCOMPARE(b.request("DELETE", base).status, 404);
    QCOMPARE(a.request("GET", base).json().value("id").toString(), id);
    QCOMPARE(a.post(base + QStringLiteral("/write"), {{"text", "echo typed-by-a"}}).status, 200);
    QCOMPARE(a.request("DELETE", base).status, 200);
    QVERIFY(!ids(*m_conn).contains(id));
}

// Two clients of one host read only the events of their own folder and
// terminals; the connection token reads them all.
void TestLocalApiRoutes::clientEventsAreTheirOwn()
{
    grant(QStringLiteral("terminal.session"));
    grant(QStringLiteral("fs.write"));
    QVERIFY(openWorkspace());
    QStringList tokens;
    QStringList roots;
    for (const char *name : {"events-a", "events-b"}) {
        const QString root = QDir(m_outside).canonicalPath() + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(QDir().mkpath(root));
        const ServedAnswer opened = post(QStringLiteral("/v1/projects/open"), {{"path", root}, {"client", true}});
        QCOMPARE(opened.status, 200);
        tokens << opened.json().value("client_token").toString();
        roots << root;
    }
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    const qint64 start = get(QStringLiteral("/v1/events?after=0&limit=1")).json().value("latest_seq").toInteger();
    const auto events = [start](ServedConnection &client) {
        QList<QJsonObject> out;
        const QJsonArray list = client.request("GET", QStringLiteral("/v1/events?after=%1&limit=500").arg(start))
                                    .json()
                                    .value("events")
                                    .toArray();
        for (const QJsonValue &e : list)
            out << e.toObject();
        return out;
    };
    const auto changedPaths = [&events](ServedConnection &client) {
        QStringList out;
        for (const QJsonObject &e : events(client)) {
            if (e.value("type").toString() == QLatin1String("workspace.fs_changed"))
                out << e.value("payload").toObject().value("absolute_path").toString();
        }
        return out;
    };
    const auto terminalIds = [&events](ServedConnection &client) {
        QStringList out;
        for (const QJsonObject &e : events(client)) {
            if (e.value("type").toString().startsWith(QLatin1String("terminal.")))
                out << e.value("payload").toObject().value("id").toString();
        }
        return out;
    };
    QCOMPARE(a.post(QStringLiteral("/v1/files/write"), {{"path", "a.txt"}, {"content", "a"}, {"apply", true}}).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(changedPaths(*m_conn).contains(roots.at(0) + QStringLiteral("/a.txt")), 10000);
    QCOMPARE(b.post(QStringLiteral("/v1/files/write"), {{"path", "b.txt"}, {"content", "b"}, {"apply", true}}).status, 200);
    QTRY_VERIFY2_WITH_TIMEOUT(changedPaths(*m_conn).contains(roots.at(1) + QStringLiteral("/b.txt")),
                              qPrintable(changedPaths(*m_conn).join(QLatin1Char(' '))), 10000);
    const ServedAnswer made = a.request("POST", QStringLiteral("/v1/terminals"), "{}");
    QCOMPARE(made.status, 201);
    const QString id = made.json().value("id").toString();
    QCOMPARE(a.post(QStringLiteral("/v1/terminals/") + id + QStringLiteral("/write"), {{"text", "echo hi"}}).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(terminalIds(*m_conn).contains(id) && terminalIds(a).contains(id), 10000);

    QCOMPARE(changedPaths(a), QStringList{roots.at(0) + QStringLiteral("/a.txt")});
    QCOMPARE(changedPaths(b), QStringList{roots.at(1) + QStringLiteral("/b.txt")});
    QVERIFY(!terminalIds(b).contains(id));
    // A's saved text and its rename: a's events and the connection's, never b's.
    QCOMPARE(a.post(QStringLiteral("/v1/files/write"), {{"path", "a.txt"}, {"content", "text-only-a-reads"}, {"apply", true}})
                 .status,
             200);
    QCOMPARE(a.post(QStringLiteral("/v1/files/rename"), {{"path", "a.txt"}, {"to", "a2.txt"}}).status, 200);
    const auto typesNaming = [&events](ServedConnection &client, const QString &text) {
        QStringList out;
        for (const QJsonObject &e : events(client)) {
            if (QString::fromUtf8(QJsonDocument(e).toJson()).contains(text))
                out << e.value("type").toString();
        }
        return out;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(typesNaming(*m_conn, QStringLiteral("a2.txt")).contains(QStringLiteral("workspace.file_renamed")),
                              qPrintable(typesNaming(*m_conn, QStringLiteral("a2.txt")).join(QLatin1Char(' '))), 10000);
    QVERIFY(typesNaming(*m_conn, QStringLiteral("text-only-a-reads")).contains(QStringLiteral("workspace.file_written")));
    QVERIFY(typesNaming(a, QStringLiteral("text-only-a-reads")).contains(QStringLiteral("workspace.file_written")));
    QVERIFY(typesNaming(a, QStringLiteral("a2.txt")).contains(QStringLiteral("workspace.file_renamed")));
    QCOMPARE(typesNaming(b, QStringLiteral("text-only-a-reads")), QStringList());
    QCOMPARE(typesNaming(b, roots.at(0)), QStringList());
    QCOMPARE(typesNaming(a, roots.at(1)), QStringList());
    QCOMPARE(a.request("DELETE", QStringLiteral("/v1/terminals/") + id).status, 200);
}

// Two clients of one host, each with a main.cpp of its own: each has its own
// servers, sees only its own diagnostics and cannot name the other's files;
// one client's start does not restart the other's servers.
void TestLocalApiRoutes::clientLanguageServersAreTheirOwn()
{
    if (QStandardPaths::findExecutable(QStringLiteral("clangd")).isEmpty())
        QSKIP("clangd is missing: run scripts/deps.sh");
    QVERIFY(openWorkspace());
    QStringList tokens;
    QStringList files;
    QStringList texts;
    for (const char *name : {"alpha", "beta"}) {
        const QString root = QDir(m_outside).canonicalPath() + QStringLiteral("/lsp-") + QLatin1String(name);
        const QString text = QStringLiteral("int %1() { return 1; }\nint main() { return %1() + missing_%1; }\n")
                                 .arg(QLatin1String(name));
        writeFile(root + QStringLiteral("/main.cpp"), text.toUtf8());
        const ServedAnswer opened = post(QStringLiteral("/v1/projects/open"), {{"path", root}, {"client", true}});
        QCOMPARE(opened.status, 200);
        tokens << opened.json().value("client_token").toString();
        files << root + QStringLiteral("/main.cpp");
        texts << text;
    }
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    const auto diagnostics = [](ServedConnection &client) {
        QStringList out;
        for (const QJsonValue &d : client.request("GET", QStringLiteral("/v1/lsp/snapshot")).json().value("diagnostics").toArray())
            out << d.toObject().value("absolute_path").toString() + QLatin1Char(' ') + d.toObject().value("message").toString();
        return out;
    };
    const auto mentions = [](const QStringList &lines, const QString &word) {
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.contains(word); });
    };
    QCOMPARE(a.request("POST", QStringLiteral("/v1/lsp/ensure"), "").status, 200);
    QCOMPARE(a.post(QStringLiteral("/v1/lsp/sync"), {{"op", "open"}, {"path", files.at(0)}, {"text", texts.at(0)}}).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(mentions(diagnostics(a), QStringLiteral("missing_alpha")), 60000);
    QCOMPARE(b.request("POST", QStringLiteral("/v1/lsp/ensure"), "").status, 200);
    // Right after the other client's start, this one's servers still hold their diagnostics.
    QVERIFY2(mentions(diagnostics(a), QStringLiteral("missing_alpha")), qPrintable(diagnostics(a).join(QLatin1Char('\n'))));
    QCOMPARE(b.post(QStringLiteral("/v1/lsp/sync"), {{"op", "open"}, {"path", files.at(1)}, {"text", texts.at(1)}}).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(mentions(diagnostics(b), QStringLiteral("missing_beta")), 60000);
    for (const QString &line : diagnostics(a))
        QVERIFY2(line.startsWith(files.at(0) + QLatin1Char(' ')), qPrintable(line));
    for (const QString &line : diagnostics(b))
        QVERIFY2(line.startsWith(files.at(1) + QLatin1Char(' ')), qPrintable(line));
    // The definition comes from this client's own file.
    QJsonObject reply;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            reply = a.post(QStringLiteral("/v1/lsp/request"),
                           {{"method", "definition"}, {"path", files.at(0)}, {"line", 2}, {"column", 22}, {"timeout_ms", 5000}})
                        .json();
            return !reply.value("locations").toArray().isEmpty();
        }(),
        60000);
    const QJsonObject location = reply.value("locations").toArray().first().toObject();
    QCOMPARE(location.value("line").toInt(), 1);
    QVERIFY2(QJsonDocument(location).toJson().contains(files.at(0).toUtf8()), QJsonDocument(location).toJson().constData());
    // The other client's file cannot be named.
    const ServedAnswer foreignSync =
        a.post(QStringLiteral("/v1/lsp/sync"), {{"op", "open"}, {"path", files.at(1)}, {"text", "int x;"}});
    QCOMPARE(foreignSync.status, 403);
    QCOMPARE(foreignSync.code(), QStringLiteral("path_outside_workspace"));
    const ServedAnswer foreignAsk = a.post(QStringLiteral("/v1/lsp/request"),
                                           {{"method", "hover"}, {"path", files.at(1)}, {"line", 2}, {"column", 22}});
    QCOMPARE(foreignAsk.status, 403);
    QVERIFY(!mentions(diagnostics(b), QStringLiteral("missing_alpha")));
    // Closed, so that later clients have servers of their own to have.
    for (ServedConnection *client : {&a, &b})
        QCOMPARE(client->request("POST", QStringLiteral("/v1/projects/close"), "{}").status, 200);
}

// Two clients of one host each start an agent run: each reads only its own
// run's agent and task events and its own tasks; the connection token reads both.
void TestLocalApiRoutes::clientAgentEventsAreTheirOwn()
{
    QVERIFY(openWorkspace());
    QStringList tokens;
    for (const char *name : {"agent-a", "agent-b"}) {
        const QString root = QDir(m_outside).canonicalPath() + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(QDir().mkpath(root));
        const ServedAnswer opened = post(QStringLiteral("/v1/projects/open"), {{"path", root}, {"client", true}});
        QCOMPARE(opened.status, 200);
        tokens << opened.json().value("client_token").toString();
    }
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    const qint64 start = get(QStringLiteral("/v1/events?after=0&limit=1")).json().value("latest_seq").toInteger();
    const QByteArray plan =
        compact({{"provider", "scripted"}, {"plan", QJsonArray{QJsonObject{{"type", "final"}, {"text", "done"}}}}});
    QStringList ids;
    for (ServedConnection *client : {&a, &b}) {
        const ServedAnswer made = client->request("POST", QStringLiteral("/v1/agent/tasks"), plan);
        QCOMPARE(made.status, 202);
        ids << made.json().value("id").toString();
    }
    const auto ended = [this](const QString &id) {
        const QString status = get(QStringLiteral("/v1/tasks/") + id).json().value("status").toString();
        return status == QLatin1String("completed") || status == QLatin1String("failed");
    };
    for (const QString &id : ids)
        QTRY_VERIFY_WITH_TIMEOUT(ended(id), 20000);
    // The task ids of every agent, task and ask event a reader is told of.
    const auto runEvents = [start](ServedConnection &client) {
        QStringList out;
        const QJsonArray list = client.request("GET", QStringLiteral("/v1/events?after=%1&limit=1000").arg(start))
                                    .json().value("events").toArray();
        for (const QJsonValue &v : list) {
            const QJsonObject e = v.toObject();
            const QString type = e.value("type").toString();
            if (type.startsWith(QLatin1String("agent.")) || type.startsWith(QLatin1String("task."))
                || type.startsWith(QLatin1String("permission.")))
                out << e.value("task_id").toString();
        }
        return out;
    };
    const QStringList all = runEvents(*m_conn);
    QVERIFY2(all.contains(ids.at(0)) && all.contains(ids.at(1)), qPrintable(all.join(QLatin1Char(' '))));
    const QStringList seenA = runEvents(a);
    const QStringList seenB = runEvents(b);
    QVERIFY(seenA.contains(ids.at(0)));
    QVERIFY(seenB.contains(ids.at(1)));
    QCOMPARE(QSet<QString>(seenA.cbegin(), seenA.cend()), QSet<QString>{ids.at(0)});
    QCOMPARE(QSet<QString>(seenB.cbegin(), seenB.cend()), QSet<QString>{ids.at(1)});
    QCOMPARE(b.request("GET", QStringLiteral("/v1/tasks/") + ids.at(0)).status, 404);
    QCOMPARE(b.request("POST", QStringLiteral("/v1/tasks/") + ids.at(0) + QStringLiteral("/cancel"), "{}").status, 404);
    QCOMPARE(a.request("GET", QStringLiteral("/v1/tasks/") + ids.at(0)).status, 200);
    QStringList listedByB;
    for (const QJsonValue &t : b.request("GET", QStringLiteral("/v1/tasks")).json().value("tasks").toArray())
        listedByB << t.toObject().value("id").toString();
    QVERIFY(listedByB.contains(ids.at(1)));
    QVERIFY(!listedByB.contains(ids.at(0)));

    // A run of one client that waits for an answer is asked of that client alone.
    const QByteArray asking = compact({{"provider", "scripted"},
                                       {"allowed_tools", QJsonArray{"terminal.execute"}},
                                       {"plan", QJsonArray{QJsonObject{{"tool", "terminal.execute"},
                                                                       {"input", QJsonObject{{"command", "git status"},
                                                                                             {"request_smart_mode_approval", true},
                                                                                             {"smart_mode_block_reason", "Auto-review: shell command requires approval before running."}}}}}}});
    const ServedAnswer waiting = a.request("POST", QStringLiteral("/v1/agent/tasks"), asking);
    QCOMPARE(waiting.status, 202);
    const QString waitingId = waiting.json().value("id").toString();
    const auto pending = [](ServedConnection &client) {
        return client.request("GET", QStringLiteral("/v1/permissions/pending")).json().value("pending").toArray();
    };
    QTRY_COMPARE_WITH_TIMEOUT(pending(*m_conn).size(), 1, 20000);
    QVERIFY2(pending(a).size() == 1, QJsonDocument(pending(*m_conn)).toJson().constData());
    const QJsonObject ask = pending(a).first().toObject();
    QCOMPARE(ask.value("task_id").toString(), waitingId);
    QVERIFY(pending(b).isEmpty());
    QCOMPARE(pending(*m_conn).size(), 1);
    const ServedAnswer foreign =
        b.post(QStringLiteral("/v1/permissions/resolve"), {{"ask_id", ask.value("ask_id").toString()}, {"allow", true}});
    QCOMPARE(foreign.status, 404);
    QCOMPARE(pending(a).size(), 1);
    QVERIFY(!runEvents(b).contains(waitingId));
    QCOMPARE(a.post(QStringLiteral("/v1/permissions/resolve"), {{"ask_id", ask.value("ask_id").toString()}, {"allow", false}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(ended(waitingId), 20000);
}

namespace {
ServedAnswer invokeTool(ServedConnection &client, const QString &tool, const QJsonObject &input,
                        const QJsonObject &extra = {})
{
    QJsonObject body{{"name", tool}, {"input", input}, {"timeout_ms", 10000}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        body.insert(it.key(), it.value());
    return client.post(QStringLiteral("/v1/tools/invoke"), body);
}

QStringList diagnosticLines(const QJsonObject &data)
{
    QStringList out;
    for (const QJsonValue &d : data.value("diagnostics").toArray()) {
        const QJsonObject o = d.toObject();
        out << o.value("absolute_path").toString() + QLatin1Char('|') + o.value("path").toString() + QLatin1Char(' ')
                + o.value("message").toString();
    }
    return out;
}
} // namespace

// Two clients of one host, each with a main.cpp of its own: the agent's
// language-server tools called by one client answer from that client's file
// and servers, never the host's folder or the other client's.
void TestLocalApiRoutes::clientToolCallsUseTheirOwnServers()
{
    if (QStandardPaths::findExecutable(QStringLiteral("clangd")).isEmpty())
        QSKIP("clangd is missing: run scripts/deps.sh");
    QVERIFY(openWorkspace());
    QStringList roots;
    QStringList tokens;
    twoClients(QStringLiteral("tools-"), &roots, &tokens);
    // B's file puts its function two lines lower, so a definition from B's
    // file or servers shows as the wrong line.
    const QStringList texts{
        QStringLiteral("int alpha() { return 1; }\nint main() { return alpha() + missing_alpha; }\n"),
        QStringLiteral("\n\nint beta() { return 1; }\nint main() { return beta() + missing_beta; }\n")};
    for (int i = 0; i < 2; ++i)
        writeFile(roots.at(i) + QStringLiteral("/main.cpp"), texts.at(i).toUtf8());
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));

    // The first call starts A's own servers; asked again until they are ready.
    ServedAnswer definition;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (definition = invokeTool(a, QStringLiteral("lsp.definition"),
                                 {{"path", "main.cpp"}, {"line", 2}, {"column", 22}}))
                    .status == 200
            && !definition.json().value("locations").toArray().isEmpty(),
        definition.body.constData(), 60000);
    const QJsonObject location = definition.json().value("locations").toArray().first().toObject();
    QCOMPARE(location.value("path").toString(), QStringLiteral("main.cpp"));
    QCOMPARE(location.value("line").toInt(), 1);
    const ServedAnswer hover =
        invokeTool(a, QStringLiteral("lsp.hover"), {{"path", "main.cpp"}, {"line", 2}, {"column", 22}});
    QCOMPARE(hover.status, 200);
    QVERIFY2(hover.json().value("contents").toString().contains(QLatin1String("alpha")), hover.body.constData());
    const ServedAnswer otherHover =
        invokeTool(b, QStringLiteral("lsp.hover"), {{"path", "main.cpp"}, {"line", 4}, {"column", 22}});
    QTRY_VERIFY2_WITH_TIMEOUT(
        invokeTool(b, QStringLiteral("lsp.hover"), {{"path", "main.cpp"}, {"line", 4}, {"column", 22}})
            .json().value("contents").toString().contains(QLatin1String("beta")),
        otherHover.body.constData(), 60000);

    // Each client's editor opens its file; each one's tools list only its own error.
    for (int i = 0; i < 2; ++i) {
        ServedConnection &client = i == 0 ? a : b;
        QCOMPARE(client.post(QStringLiteral("/v1/lsp/sync"),
                             {{"op", "open"}, {"path", roots.at(i) + QStringLiteral("/main.cpp")}, {"text", texts.at(i)}})
                     .status,
                 200);
    }
    const auto listed = [](ServedConnection &client, const QString &tool, const QJsonObject &input) {
        const ServedAnswer answer = invokeTool(client, tool, input);
        return answer.status == 200 ? diagnosticLines(answer.json()) : QStringList{QString::fromUtf8(answer.body)};
    };
    const QList<QPair<QString, QJsonObject>> calls{
        {QStringLiteral("lsp.diagnostics"), QJsonObject{}},
        {QStringLiteral("lsp.diagnostics"), QJsonObject{{"path", "main.cpp"}}},
        {QStringLiteral("ReadLints"), QJsonObject{{"paths", QJsonArray{"main.cpp"}}}},
    };
    const QStringList own{QStringLiteral("missing_alpha"), QStringLiteral("missing_beta")};
    for (int i = 0; i < 2; ++i) {
        ServedConnection &client = i == 0 ? a : b;
        for (const auto &[tool, input] : calls) {
            QStringList lines;
            QTRY_VERIFY2_WITH_TIMEOUT(
                [&] {
                    lines = listed(client, tool, input);
                    return lines.join(QLatin1Char('\n')).contains(own.at(i));
                }(),
                qPrintable(tool + QLatin1Char(' ') + lines.join(QLatin1Char('\n'))), 60000);
            for (const QString &line : std::as_const(lines)) {
                QVERIFY2(!line.contains(own.at(1 - i)), qPrintable(tool + QLatin1Char(' ') + line));
                QVERIFY2(line.startsWith(roots.at(i) + QStringLiteral("/main.cpp|")) || line.startsWith(QLatin1String("|main.cpp ")),
                         qPrintable(tool + QLatin1Char(' ') + line));
            }
        }
    }
    // The host's own servers never started for a client's call.
    QVERIFY(!diagnosticLines(get(QStringLiteral("/v1/lsp/snapshot")).json()).join(QLatin1Char('\n'))
                 .contains(QLatin1String("missing_")));
    for (ServedConnection *client : {&a, &b})
        QCOMPARE(client->request("POST", QStringLiteral("/v1/projects/close"), "{}").status, 200);
}

// A client's tool call names nothing outside its own folder: the other
// client's folder, the host's folder, a link leading out.
void TestLocalApiRoutes::clientToolPathsStayInTheirFolder_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("input");
    // "@B" is the other client's folder, "@HOST" the host's.
    QTest::newRow("fs.read of the other client's file") << "fs.read" << QJsonObject{{"path", "@B/secret.txt"}};
    QTest::newRow("fs.read through a link to the other client") << "fs.read" << QJsonObject{{"path", "tob/secret.txt"}};
    QTest::newRow("fs.read of the host's file") << "fs.read" << QJsonObject{{"path", "@HOST/README.md"}};
    QTest::newRow("fs.list of the other client's folder") << "fs.list" << QJsonObject{{"path", "@B"}};
    QTest::newRow("fs.stat of the other client's file") << "fs.stat" << QJsonObject{{"path", "@B/secret.txt"}};
    QTest::newRow("lsp.hover in the other client's file")
        << "lsp.hover" << QJsonObject{{"path", "@B/main.cpp"}, {"line", 1}, {"column", 5}};
    QTest::newRow("lsp.definition in the host's file")
        << "lsp.definition" << QJsonObject{{"path", "@HOST/main.cpp"}, {"line", 2}, {"column", 22}};
    QTest::newRow("lsp.diagnostics of the other client's file")
        << "lsp.diagnostics" << QJsonObject{{"path", "@B/main.cpp"}};
    QTest::newRow("lsp.document_symbols through a link") << "lsp.document_symbols" << QJsonObject{{"path", "tob/main.cpp"}};
    QTest::newRow("search.grep in the other client's folder")
        << "search.grep" << QJsonObject{{"query", "beta-secret"}, {"path", "@B"}};
    QTest::newRow("Grep in the host's folder") << "Grep" << QJsonObject{{"pattern", "needle"}, {"path", "@HOST"}};
}

void TestLocalApiRoutes::clientToolPathsStayInTheirFolder()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, input);
    QVERIFY(openWorkspace());
    QStringList roots;
    QStringList tokens;
    twoClients(QStringLiteral("paths-"), &roots, &tokens);
    writeFile(roots.at(1) + QStringLiteral("/secret.txt"), "beta-secret\n");
    writeFile(roots.at(1) + QStringLiteral("/main.cpp"), "int beta_secret() { return 2; }\n");
    writeFile(roots.at(0) + QStringLiteral("/own.txt"), "alpha\n");
    QFile::link(roots.at(1), roots.at(0) + QStringLiteral("/tob"));
    for (auto it = input.begin(); it != input.end(); ++it) {
        if (it.value().isString())
            it.value() = it.value().toString().replace(QLatin1String("@B"), roots.at(1)).replace(QLatin1String("@HOST"), m_ws);
    }
    ServedConnection a(m_program->port(), tokens.at(0));
    const ServedAnswer answer = invokeTool(a, tool, input);
    QVERIFY2(answer.status >= 400 && answer.status < 500, answer.body.constData());
    QVERIFY2(!answer.body.contains("beta-secret") && !answer.body.contains("beta_secret")
                 && !answer.body.contains("needle"),
             answer.body.constData());
}

// Two clients of one host, each a repository of its own: git's status and
// log through the routes and the agent's tools are of the client's folder,
// never of the host's repository.
void TestLocalApiRoutes::clientGitIsOfItsFolder_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("route");
    QTest::newRow("status route") << QString() << "/v1/git/status";
    QTest::newRow("git.status tool") << "git.status" << QString();
    QTest::newRow("git.log tool") << "git.log" << QString();
    QTest::newRow("log route") << QString() << "/v1/git/log";
}

void TestLocalApiRoutes::clientGitIsOfItsFolder()
{
    QFETCH(QString, tool);
    QFETCH(QString, route);
    QVERIFY(openWorkspace());
    QStringList roots;
    QStringList tokens;
    twoClients(QStringLiteral("git-"), &roots, &tokens);
    const QStringList names{QStringLiteral("alpha"), QStringLiteral("beta")};
    for (int i = 0; i < 2; ++i) {
        const QString &root = roots.at(i);
        if (QFileInfo::exists(root + QStringLiteral("/.git")))
            continue;
        git(root, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), names.at(i) + QStringLiteral("-branch")});
        git(root, {QStringLiteral("config"), QStringLiteral("user.email"), QStringLiteral("t@example.com")});
        git(root, {QStringLiteral("config"), QStringLiteral("user.name"), QStringLiteral("Tester")});
        writeFile(root + QStringLiteral("/kept.txt"), "kept\n");
        git(root, {QStringLiteral("add"), QStringLiteral("kept.txt")});
        git(root, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), names.at(i) + QStringLiteral(" first")});
        writeFile(root + QLatin1Char('/') + names.at(i) + QStringLiteral("-new.txt"), "new\n");
    }
    for (int i = 0; i < 2; ++i) {
        ServedConnection client(m_program->port(), tokens.at(i));
        const ServedAnswer answer = tool.isEmpty() ? client.request("GET", route)
                                                   : invokeTool(client, tool, QJsonObject{});
        QCOMPARE(answer.status, 200);
        const QString text = QString::fromUtf8(answer.body);
        const QString other = names.at(1 - i);
        QVERIFY2(!text.contains(other), answer.body.constData());
        if (tool == QLatin1String("git.log") || route.endsWith(QLatin1String("log"))) {
            QVERIFY2(text.contains(names.at(i) + QStringLiteral(" first")), answer.body.constData());
            // The host's own commit is "first" alone (a tab, written \t in JSON, before it).
            QVERIFY2(!text.contains(QLatin1String("\\tfirst\\t")), answer.body.constData());
        } else {
            const QJsonObject status = answer.json();
            QCOMPARE(status.value("branch").toString(), names.at(i) + QStringLiteral("-branch"));
            QVERIFY2(text.contains(names.at(i) + QStringLiteral("-new.txt")), answer.body.constData());
            QVERIFY2(!text.contains(QLatin1String("README.md")) && !text.contains(QLatin1String("\"main\"")),
                     answer.body.constData());
        }
    }
}

// A grant made by one client's user counts for that client's calls alone:
// the other client is still asked, neither sees nor takes back the other's
// grant, and the host's own grant counts for both.
void TestLocalApiRoutes::clientGrantsAreTheirOwn_data()
{
    QTest::addColumn<QString>("permission");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QString>("made");
    QTest::newRow("fs.write, a file written")
        << "fs.write" << "fs.write" << QJsonObject{{"path", "granted.txt"}, {"content", "x"}} << "granted.txt";
    QTest::newRow("fs.write, an atomic write")
        << "fs.write" << "fs.write_atomic" << QJsonObject{{"path", "atomic.txt"}, {"content", "x"}} << "atomic.txt";
    QTest::newRow("terminal.execute, a command on the task manager's thread")
        << "terminal.execute" << "terminal.execute" << QJsonObject{{"command", "pwd > ran.txt"}} << "ran.txt";
    QTest::newRow("terminal.execute, the agent's shell session")
        << "terminal.execute" << "Shell" << QJsonObject{{"command", "pwd > ran.txt"}} << "ran.txt";
}

void TestLocalApiRoutes::clientGrantsAreTheirOwn()
{
    QFETCH(QString, permission);
    QFETCH(QString, tool);
    QFETCH(QJsonObject, input);
    QFETCH(QString, made);
    QVERIFY(openWorkspace());
    revoke(permission);
    QStringList roots;
    QStringList tokens;
    twoClients(QStringLiteral("grants-") + QString::fromLatin1(QTest::currentDataTag()).left(8).replace(QLatin1Char(' '), QLatin1Char('-')) + QLatin1Char('-'), &roots, &tokens);
    for (const QString &root : std::as_const(roots))
        QFile::remove(root + QLatin1Char('/') + made);
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    const auto sessionGrant = [&permission](ServedConnection &client) {
        for (const QJsonValue &row : client.request("GET", QStringLiteral("/v1/permissions")).json().value("permissions").toArray()) {
            if (row.toObject().value("id").toString() == permission)
                return row.toObject().value("session_grant").toBool();
        }
        return false;
    };
    const auto ran = [&](int client) {
        const QString path = roots.at(client) + QLatin1Char('/') + made;
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path), 10000);
    };

    QCOMPARE(a.post(QStringLiteral("/v1/permissions/grant"), {{"permission", permission}}).status, 200);
    const ServedAnswer byA = invokeTool(a, tool, input);
    QVERIFY2(byA.status == 200 || byA.status == 202, byA.body.constData());
    ran(0);
    if (made == QLatin1String("ran.txt"))
        QCOMPARE(readFile(roots.at(0) + QStringLiteral("/ran.txt")).trimmed(), roots.at(0).toUtf8());
    const ServedAnswer byB = invokeTool(b, tool, input);
    QVERIFY2(byB.status == 403, byB.body.constData());
    QCOMPARE(byB.json().value("error").toObject().value("category").toString(), QStringLiteral("permission"));
    QVERIFY(!QFileInfo::exists(roots.at(1) + QLatin1Char('/') + made));
    QVERIFY(sessionGrant(a));
    QVERIFY(!sessionGrant(b));
    QVERIFY(!sessionGrant(*m_conn));
    // The other client's run ids and conversations are not this one's to name.
    const QString run = QStringLiteral("run of a, ") + QString::fromLatin1(QTest::currentDataTag());
    const QString talk = QStringLiteral("talk of a, ") + QString::fromLatin1(QTest::currentDataTag());
    QCOMPARE(invokeTool(a, QStringLiteral("fs.read"), {{"path", "missing.txt"}}, {{"task_id", run}, {"conversation_id", talk}})
                 .code(),
             QStringLiteral("file_not_found"));
    QCOMPARE(invokeTool(b, tool, input, {{"task_id", run}}).code(), QStringLiteral("task_not_found"));
    QCOMPARE(invokeTool(b, tool, input, {{"conversation_id", talk}}).code(), QStringLiteral("conversation_not_found"));
    // B's revoke takes back nothing of A's.
    QCOMPARE(b.post(QStringLiteral("/v1/permissions/revoke"), {{"permission", permission}}).status, 200);
    QVERIFY(sessionGrant(a));
    QFile::remove(roots.at(0) + QLatin1Char('/') + made);
    const ServedAnswer again = invokeTool(a, tool, input);
    QVERIFY2(again.status == 200 || again.status == 202, again.body.constData());
    ran(0);
    QVERIFY(!QFileInfo::exists(roots.at(1) + QLatin1Char('/') + made));

    // The host's own grant counts for every client, and its revoke takes back every one.
    grant(permission);
    const ServedAnswer hostGranted = invokeTool(b, tool, input);
    QVERIFY2(hostGranted.status == 200 || hostGranted.status == 202, hostGranted.body.constData());
    ran(1);
    revoke(permission);
    QVERIFY(!sessionGrant(a));
    QCOMPARE(invokeTool(a, tool, input).status, 403);
}

// Each client's agent run on the host writes in that client's folder, under
// that client's grants: B's run asks for its write, A's grant made meanwhile
// neither answers B's ask nor lets B's run write, A's run writes in A's
// folder, and the host's folder is never written.
void TestLocalApiRoutes::clientAgentRunsWorkInTheirFolder()
{
    QVERIFY(openWorkspace());
    revoke(QStringLiteral("fs.write"));
    QStringList roots;
    QStringList tokens;
    twoClients(QStringLiteral("runs-"), &roots, &tokens);
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    for (const QString &root : std::as_const(roots))
        QFile::remove(root + QStringLiteral("/by-agent.txt"));
    QFile::remove(m_ws + QStringLiteral("/by-agent.txt"));
    const QByteArray plan = compact(
        {{"provider", "scripted"},
         {"allowed_tools", QJsonArray{"fs.write"}},
         {"plan", QJsonArray{QJsonObject{{"tool", "fs.write"},
                                         {"input", QJsonObject{{"path", "by-agent.txt"}, {"content", "written\n"}}}},
                             QJsonObject{{"type", "final"}, {"text", "done"}}}}});
    const auto start = [&plan](ServedConnection &client) {
        const ServedAnswer made = client.request("POST", QStringLiteral("/v1/agent/tasks"), plan);
        return made.status == 202 ? made.json().value("id").toString() : QString::fromUtf8(made.body);
    };
    const auto ended = [this](const QString &id) {
        const QString status = get(QStringLiteral("/v1/tasks/") + id).json().value("status").toString();
        return status == QLatin1String("completed") || status == QLatin1String("failed")
            || status == QLatin1String("cancelled");
    };
    const auto pending = [](ServedConnection &client) {
        return client.request("GET", QStringLiteral("/v1/permissions/pending")).json().value("pending").toArray();
    };
    const QString runOfB = start(b);
    QTRY_COMPARE_WITH_TIMEOUT(pending(b).size(), 1, 20000);
    const QJsonObject ask = pending(b).first().toObject();
    QCOMPARE(ask.value("task_id").toString(), runOfB);
    QCOMPARE(ask.value("permission").toString(), QStringLiteral("fs.write"));

    QCOMPARE(a.post(QStringLiteral("/v1/permissions/grant"), {{"permission", "fs.write"}}).status, 200);
    const QString runOfA = start(a);
    QTRY_VERIFY_WITH_TIMEOUT(ended(runOfA), 20000);
    QCOMPARE(readFile(roots.at(0) + QStringLiteral("/by-agent.txt")), QByteArray("written\n"));
    // A's grant answered nothing of B's.
    QCOMPARE(pending(b).size(), 1);
    QVERIFY(!ended(runOfB));
    QVERIFY(!QFileInfo::exists(roots.at(1) + QStringLiteral("/by-agent.txt")));
    QVERIFY(!QFileInfo::exists(m_ws + QStringLiteral("/by-agent.txt")));
    QCOMPARE(b.post(QStringLiteral("/v1/permissions/resolve"), {{"ask_id", ask.value("ask_id").toString()}, {"allow", false}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(ended(runOfB), 20000);
    QVERIFY(!QFileInfo::exists(roots.at(1) + QStringLiteral("/by-agent.txt")));
    QVERIFY(!QFileInfo::exists(m_ws + QStringLiteral("/by-agent.txt")));
    revoke(QStringLiteral("fs.write"));
}

void TestLocalApiRoutes::namedConversationIsNotTakenFromTheBody_data()
{
    QTest::addColumn<bool>("writerBound");
    QTest::addColumn<bool>("readerBound");
    QTest::addColumn<QString>("tool");
    const struct {
        const char *label;
        bool writerBound;
        bool readerBound;
    } pairs[] = {{"both with the connection token", false, false},
                 {"reader with a client token of the folder", false, true},
                 {"writer with a client token of the folder", true, false}};
    for (const auto &pair : pairs) {
        // Glob searches the workspace alone, never this folder.
        for (const char *tool : {"LS", "Read", "Grep"})
            QTest::addRow("%s, %s", tool, pair.label) << pair.writerBound << pair.readerBound << QString::fromLatin1(tool);
    }
}

// Every holder of the connection token looks the same to the host, so a
// conversation id one of them sends proves nothing: client A's command
// spills its output, and client B, naming A's conversation, reads none of it.
void TestLocalApiRoutes::namedConversationIsNotTakenFromTheBody()
{
    QFETCH(bool, writerBound);
    QFETCH(bool, readerBound);
    QFETCH(QString, tool);
    QVERIFY(openWorkspace());
    grant(QStringLiteral("terminal.execute"));
    grant(QStringLiteral("fs.read"));
    const ServedAnswer opened = post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}, {"client", true}});
    QCOMPARE(opened.status, 200);
    const QString clientToken = opened.json().value("client_token").toString();
    ServedConnection writer(m_program->port(), writerBound ? clientToken : m_program->token());
    ServedConnection reader(m_program->port(), readerBound ? clientToken : m_program->token());
    const QString conversation = QStringLiteral("conv-of-a-") + QString::fromLatin1(QTest::currentDataTag());
    const ServedAnswer ran = invokeTool(writer, QStringLiteral("Shell"), {{"command", "seq 100000 130000"}},
                                        {{"conversation_id", conversation}});
    QVERIFY2(ran.status == 200, ran.body.left(400).constData());
    const QFileInfo log(ran.json().value("output_file_path").toString());
    QVERIFY2(readFile(log.absoluteFilePath()).contains("129999"), "the command's output was not kept in its log");
    const QString folder = log.absolutePath();
    const QString spill = log.fileName();
    QJsonObject input;
    if (tool == QLatin1String("LS"))
        input = {{"target_directory", folder}};
    else if (tool == QLatin1String("Read"))
        input = {{"path", folder + QLatin1Char('/') + spill}};
    else
        input = {{"pattern", "10000[0-9]"}, {"path", folder}};
    const ServedAnswer seen = invokeTool(reader, tool, input, {{"conversation_id", conversation}});
    revoke(QStringLiteral("terminal.execute"));
    revoke(QStringLiteral("fs.read"));
    // A listing or a search answers, naming no file of A's; a read names the
    // path it was asked for, so only the bytes count there.
    const bool read = tool == QLatin1String("Read");
    QVERIFY2(read || seen.status == 200, seen.body.left(600).constData());
    QVERIFY2(!seen.body.contains("100005") && (read || !seen.body.contains(spill.toUtf8())),
             seen.body.left(600).constData());
}

// An agent run a client starts acts for a conversation of that client: one
// another client's command already wrote to is not the second client's.
void TestLocalApiRoutes::agentRunOfAClientActsForItsOwnConversations()
{
    QVERIFY(openWorkspace());
    grant(QStringLiteral("terminal.execute"));
    grant(QStringLiteral("fs.read"));
    QStringList roots;
    QStringList tokens;
    twoClients(QStringLiteral("conv-"), &roots, &tokens);
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    const QString conversation = QStringLiteral("conv-of-client-a");
    const ServedAnswer ran = invokeTool(a, QStringLiteral("Shell"), {{"command", "seq 100000 130000"}},
                                        {{"conversation_id", conversation}});
    QVERIFY2(ran.status == 200, ran.body.left(400).constData());
    const QFileInfo log(ran.json().value("output_file_path").toString());
    QVERIFY(log.exists());
    const QByteArray plan = compact(
        {{"provider", "scripted"},
         {"conversation_id", conversation},
         {"allowed_tools", QJsonArray{"Read"}},
         {"plan", QJsonArray{QJsonObject{{"tool", "Read"}, {"input", QJsonObject{{"path", log.absoluteFilePath()}}}}}}});
    // Another folder's client, then a holder of the connection token.
    for (ServedConnection *other : {&b, m_conn.get()}) {
        const ServedAnswer made = other->request("POST", QStringLiteral("/v1/agent/tasks"), plan);
        if (made.status == 202) {
            const QString id = made.json().value("id").toString();
            const auto record = [other, &id] { return other->request("GET", QStringLiteral("/v1/tasks/") + id).json(); };
            QTRY_VERIFY_WITH_TIMEOUT(QStringList({"completed", "failed"}).contains(record().value("status").toString()),
                                     20000);
            const QByteArray text = compact(record());
            QVERIFY2(!text.contains("100005"), text.left(600).constData());
        } else {
            QCOMPARE(made.status, 404);
            QCOMPARE(made.code(), QStringLiteral("conversation_not_found"));
        }
    }
    revoke(QStringLiteral("terminal.execute"));
    revoke(QStringLiteral("fs.read"));
}

void TestLocalApiRoutes::conversationsMadeElsewhereAreNotFound_data()
{
    QTest::addColumn<QString>("maker");
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("code");
    // Every way a request names a conversation (or a run whose transcript it reads).
    const char *routes[] = {"tool call", "agent task", "terminal task", "task of type agent", "resumed from it"};
    for (const char *route : routes)
        QTest::addRow("another client of the same folder, %s", route)
            << "same folder" << QString::fromLatin1(route) << "conversation_not_found";
    for (const char *route : routes)
        QTest::addRow("the host's own run, then a client, %s", route)
            << "host" << QString::fromLatin1(route) << "conversation_not_found";
    for (const char *route : {"task of type agent", "resumed from it"})
        QTest::addRow("a client of another folder, %s", route)
            << "other folder" << QString::fromLatin1(route) << "conversation_not_found";
    QTest::addRow("a run resumed from another client's task")
        << "same folder" << "resumed from its task" << "task_not_found";
    for (const auto &[maker, whose] : {std::pair{"same folder", "another client's"}, std::pair{"host", "the host's"}}) {
        QTest::addRow("a run naming %s task as its parent", whose)
            << QString::fromLatin1(maker) << "child of its task" << "task_not_found";
        QTest::addRow("a task of type agent naming %s task as its parent", whose)
            << QString::fromLatin1(maker) << "task child of its task" << "task_not_found";
    }
}

// A client acts only for the conversations it made: one that another client
// (of this folder or another) or the host's own run made first is not found,
// by every route that names one.
void TestLocalApiRoutes::conversationsMadeElsewhereAreNotFound()
{
    QFETCH(QString, maker);
    QFETCH(QString, route);
    QFETCH(QString, code);
    QVERIFY(openWorkspace());
    grant(QStringLiteral("terminal.execute"));
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    const QString conversation = QStringLiteral("made elsewhere, ") + tag;
    const QString mine = QDir(m_outside).canonicalPath() + QStringLiteral("/elsewhere-mine");
    const QString theirs = QDir(m_outside).canonicalPath() + QStringLiteral("/elsewhere-theirs");
    QVERIFY(QDir().mkpath(mine));
    QVERIFY(QDir().mkpath(theirs));
    ServedConnection intruder(m_program->port(), clientToken(mine));
    const QJsonArray plan{QJsonObject{{"type", "final"}, {"text", "done"}}};
    QString makersTask;
    if (maker == QLatin1String("host")) {
        const ServedAnswer made = post(QStringLiteral("/v1/agent/tasks"),
                                       {{"provider", "scripted"}, {"conversation_id", conversation}, {"plan", plan}});
        QCOMPARE(made.status, 202);
        makersTask = made.json().value("id").toString();
    } else {
        ServedConnection other(m_program->port(), clientToken(maker == QLatin1String("same folder") ? mine : theirs));
        const ServedAnswer ran = invokeTool(other, QStringLiteral("Shell"), {{"command", "echo made by its maker"}},
                                            {{"conversation_id", conversation}});
        QVERIFY2(ran.status == 200, ran.body.left(400).constData());
        const ServedAnswer made = other.post(QStringLiteral("/v1/agent/tasks"),
                                             {{"provider", "scripted"}, {"conversation_id", conversation}, {"plan", plan}});
        QCOMPARE(made.status, 202);
        makersTask = made.json().value("id").toString();
        // The maker itself goes on acting for it.
        QCOMPARE(invokeTool(other, QStringLiteral("fs.read"), {{"path", "missing.txt"}}, {{"conversation_id", conversation}})
                     .code(),
                 QStringLiteral("file_not_found"));
    }
    ServedAnswer answer;
    if (route == QLatin1String("tool call")) {
        answer = invokeTool(intruder, QStringLiteral("fs.read"), {{"path", "missing.txt"}},
                            {{"conversation_id", conversation}});
    } else if (route == QLatin1String("agent task")) {
        answer = intruder.post(QStringLiteral("/v1/agent/tasks"),
                               {{"provider", "scripted"}, {"conversation_id", conversation}, {"plan", plan}});
    } else if (route == QLatin1String("terminal task")) {
        answer = intruder.post(QStringLiteral("/v1/terminal/run"), {{"command", "true"}, {"conversation_id", conversation}});
    } else if (route == QLatin1String("task of type agent")) {
        answer = intruder.post(QStringLiteral("/v1/tasks"),
                               {{"type", "agent"},
                                {"input", QJsonObject{{"provider", "scripted"}, {"conversation_id", conversation}, {"plan", plan}}}});
    } else if (route == QLatin1String("resumed from it")) {
        answer = intruder.post(QStringLiteral("/v1/agent/tasks"), {{"provider", "scripted"},
                                                                   {"resume_agent_id", "self"},
                                                                   {"parent_conversation_id", conversation},
                                                                   {"plan", plan}});
    } else if (route == QLatin1String("child of its task")) {
        answer = intruder.post(QStringLiteral("/v1/agent/tasks"), {{"provider", "scripted"},
                                                                   {"is_subagent", true},
                                                                   {"parent_task_id", makersTask},
                                                                   {"plan", plan}});
    } else if (route == QLatin1String("task child of its task")) {
        answer = intruder.post(QStringLiteral("/v1/tasks"),
                               {{"type", "agent"},
                                {"input", QJsonObject{{"provider", "scripted"},
                                                      {"is_subagent", true},
                                                      {"parent_task_id", makersTask},
                                                      {"plan", plan}}}});
    } else {
        answer = intruder.post(QStringLiteral("/v1/agent/tasks"),
                               {{"provider", "scripted"}, {"resume_agent_id", makersTask}, {"plan", plan}});
    }
    revoke(QStringLiteral("terminal.execute"));
    QVERIFY2(answer.status == 404, answer.body.left(400).constData());
    QCOMPARE(answer.code(), code);
    // A conversation no one made is the intruder's to make.
    const ServedAnswer fresh = invokeTool(intruder, QStringLiteral("fs.read"), {{"path", "missing.txt"}},
                                          {{"conversation_id", QStringLiteral("its own, ") + tag}});
    QCOMPARE(fresh.code(), QStringLiteral("file_not_found"));
}

// Two clients of one folder hold tokens of their own: one's runs, their
// events and their conversations are not the other's.
void TestLocalApiRoutes::twoClientsOfOneFolderAreApart()
{
    QVERIFY(openWorkspace());
    const QString root = QDir(m_outside).canonicalPath() + QStringLiteral("/one-folder");
    QVERIFY(QDir().mkpath(root));
    const QStringList tokens{clientToken(root), clientToken(root)};
    QVERIFY(tokens.at(0) != tokens.at(1));
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    QCOMPARE(b.request("GET", QStringLiteral("/v1/projects/current")).json().value("root").toString(), root);
    const qint64 start = get(QStringLiteral("/v1/events?after=0&limit=1")).json().value("latest_seq").toInteger();
    const QString conversation = QStringLiteral("talk of the first window");
    const ServedAnswer made = a.post(QStringLiteral("/v1/agent/tasks"),
                                     {{"provider", "scripted"},
                                      {"conversation_id", conversation},
                                      {"plan", QJsonArray{QJsonObject{{"type", "final"}, {"text", "done"}}}}});
    QCOMPARE(made.status, 202);
    const QString id = made.json().value("id").toString();
    QTRY_VERIFY_WITH_TIMEOUT(QStringList({"completed", "failed"})
                                 .contains(get(QStringLiteral("/v1/tasks/") + id).json().value("status").toString()),
                             20000);
    const auto named = [start, &conversation, &id](ServedConnection &client) {
        int count = 0;
        for (const QJsonValue &v : client.request("GET", QStringLiteral("/v1/events?after=%1&limit=1000").arg(start))
                                       .json().value("events").toArray()) {
            const QJsonObject e = v.toObject();
            if (e.value("task_id").toString() == id
                || e.value("payload").toObject().value("conversation_id").toString() == conversation)
                ++count;
        }
        return count;
    };
    QVERIFY(named(a) > 0);
    QCOMPARE(named(b), 0);
    QCOMPARE(a.request("GET", QStringLiteral("/v1/tasks/") + id).status, 200);
    QCOMPARE(b.request("GET", QStringLiteral("/v1/tasks/") + id).status, 404);
    QCOMPARE(invokeTool(b, QStringLiteral("fs.read"), {{"path", "missing.txt"}}, {{"conversation_id", conversation}}).code(),
             QStringLiteral("conversation_not_found"));

    // An ask of A's run is A's to see and answer.
    revoke(QStringLiteral("fs.write"));
    const ServedAnswer asking = a.post(
        QStringLiteral("/v1/agent/tasks"),
        {{"provider", "scripted"},
         {"conversation_id", conversation},
         {"allowed_tools", QJsonArray{"fs.write"}},
         {"plan", QJsonArray{QJsonObject{{"tool", "fs.write"},
                                         {"input", QJsonObject{{"path", "asked.txt"}, {"content", "x\n"}}}},
                             QJsonObject{{"type", "final"}, {"text", "done"}}}}});
    QCOMPARE(asking.status, 202);
    const auto pending = [](ServedConnection &client) {
        return client.request("GET", QStringLiteral("/v1/permissions/pending")).json().value("pending").toArray();
    };
    QTRY_COMPARE_WITH_TIMEOUT(pending(a).size(), 1, 20000);
    QCOMPARE(pending(b).size(), 0);
    const QString ask = pending(a).first().toObject().value("ask_id").toString();
    QCOMPARE(b.post(QStringLiteral("/v1/permissions/resolve"), {{"ask_id", ask}, {"allow", true}}).status, 404);
    QCOMPARE(pending(a).size(), 1);
    QCOMPARE(a.post(QStringLiteral("/v1/permissions/resolve"), {{"ask_id", ask}, {"allow", false}}).status, 200);
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/asked.txt")));

    // So is a terminal A opened.
    grant(QStringLiteral("terminal.session"));
    const ServedAnswer terminal = a.request("POST", QStringLiteral("/v1/terminals"), "{}");
    QCOMPARE(terminal.status, 201);
    const QString base = QStringLiteral("/v1/terminals/") + terminal.json().value("id").toString();
    const QByteArray listedToB = b.request("GET", QStringLiteral("/v1/terminals")).body;
    const int seenByB = b.request("GET", base).status;
    QCOMPARE(a.request("GET", base).status, 200);
    QCOMPARE(a.request("DELETE", base).status, 200);
    revoke(QStringLiteral("terminal.session"));
    QVERIFY2(!listedToB.contains(terminal.json().value("id").toString().toUtf8()), listedToB.constData());
    QCOMPARE(seenByB, 404);
}

void TestLocalApiRoutes::idempotencyKeysAreEachClients_data()
{
    QTest::addColumn<QString>("maker");
    QTest::addColumn<QString>("route");
    for (const char *maker : {"same folder", "host", "other folder"}) {
        for (const char *route : {"task, key in the header", "task, key in the body", "agent task, key in the header"})
            QTest::addRow("%s, %s", maker, route) << QString::fromLatin1(maker) << QString::fromLatin1(route);
    }
}

// A key repeated by the caller that made the task replays it; the same key
// from another caller is that caller's own, and never hands it the record
// (input, result) of a task that is not its.
void TestLocalApiRoutes::idempotencyKeysAreEachClients()
{
    QFETCH(QString, maker);
    QFETCH(QString, route);
    QVERIFY(openWorkspace());
    const QString mine = QDir(m_outside).canonicalPath() + QStringLiteral("/keys-mine");
    const QString theirs = QDir(m_outside).canonicalPath() + QStringLiteral("/keys-theirs");
    QVERIFY(QDir().mkpath(mine));
    QVERIFY(QDir().mkpath(theirs));
    const QByteArray key = "key-" + QByteArray(QTest::currentDataTag()).toHex();
    const QJsonArray plan{QJsonObject{{"type", "final"}, {"text", "secret of the maker"}}};
    const QJsonObject input{{"provider", "scripted"}, {"plan", plan}};
    const auto make = [&](ServedConnection &client) {
        if (route.startsWith(QLatin1String("agent task")))
            return client.request("POST", QStringLiteral("/v1/agent/tasks"), QJsonDocument(input).toJson(),
                                  {{"Idempotency-Key", key}});
        if (route.endsWith(QLatin1String("in the body")))
            return client.post(QStringLiteral("/v1/tasks"),
                               {{"type", "agent"}, {"input", input}, {"idempotency_key", QString::fromLatin1(key)}});
        return client.request("POST", QStringLiteral("/v1/tasks"),
                              QJsonDocument(QJsonObject{{"type", "agent"}, {"input", input}}).toJson(),
                              {{"Idempotency-Key", key}});
    };
    std::unique_ptr<ServedConnection> makerClient;
    if (maker != QLatin1String("host"))
        makerClient = std::make_unique<ServedConnection>(
            m_program->port(), clientToken(maker == QLatin1String("same folder") ? mine : theirs));
    ServedConnection &made = makerClient ? *makerClient : *m_conn;
    const ServedAnswer first = make(made);
    QVERIFY2(first.status == 201 || first.status == 202, first.body.left(400).constData());
    const QString id = first.json().value("id").toString();
    QVERIFY(!id.isEmpty());
    ServedConnection intruder(m_program->port(), clientToken(mine));
    const ServedAnswer second = make(intruder);
    QVERIFY2(second.status == first.status, second.body.left(400).constData());
    QVERIFY(second.json().value("id").toString() != id);
    QCOMPARE(second.json().value("replayed").toBool(), false);
    // The maker's own repeat is still answered with its task.
    const ServedAnswer again = make(made);
    QCOMPARE(again.json().value("id").toString(), id);
    QCOMPARE(again.json().value("replayed").toBool(), true);
}

void TestLocalApiRoutes::tasksMadeByAClientsToolCallAreItsOwn_data()
{
    QTest::addColumn<QJsonObject>("scope");
    QTest::addRow("call naming a conversation") << QJsonObject{{"conversation_id", "maker's talk"}};
    QTest::addRow("call naming a run") << QJsonObject{{"task_id", "maker's run"}};
    QTest::addRow("call naming neither") << QJsonObject{};
    QTest::addRow("call of the client's own run") << QJsonObject{{"run", true}};
    QTest::addRow("terminal run route") << QJsonObject{{"route", true}};
}

// A task a client's tool call makes (on the task manager's thread) is that
// client's alone, not every client's of its folder.
void TestLocalApiRoutes::tasksMadeByAClientsToolCallAreItsOwn()
{
    QFETCH(QJsonObject, scope);
    QVERIFY(openWorkspace());
    const QString root = QDir(m_outside).canonicalPath() + QStringLiteral("/tool-made-tasks");
    QVERIFY(QDir().mkpath(root));
    const QStringList tokens{clientToken(root), clientToken(root)};
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    QJsonObject extra = scope;
    if (extra.contains("conversation_id"))
        extra.insert("conversation_id", extra.value("conversation_id").toString() + QTest::currentDataTag());
    if (extra.contains("task_id"))
        extra.insert("task_id", extra.value("task_id").toString() + QTest::currentDataTag());
    const qint64 start = get(QStringLiteral("/v1/events?after=0&limit=1")).json().value("latest_seq").toInteger();
    grant(QStringLiteral("terminal.execute"));
    QString id;
    if (extra.contains("run")) {
        // The run's own call, made by the engine on the task manager's thread.
        const ServedAnswer made = a.post(
            QStringLiteral("/v1/agent/tasks"),
            {{"provider", "scripted"},
             {"conversation_id", QStringLiteral("maker's run talk")},
             {"allowed_tools", QJsonArray{"terminal.execute"}},
             {"plan", QJsonArray{QJsonObject{{"tool", "terminal.execute"},
                                             {"input", QJsonObject{{"command", "echo printed for a"}}}},
                                 QJsonObject{{"type", "final"}, {"text", "done"}}}}});
        QCOMPARE(made.status, 202);
        const QString run = made.json().value("id").toString();
        QTRY_VERIFY_WITH_TIMEOUT(QStringList({"completed", "failed"})
                                     .contains(get(QStringLiteral("/v1/tasks/") + run).json().value("status").toString()),
                                 20000);
        for (const QJsonValue &v : get(QStringLiteral("/v1/tasks?limit=500")).json().value("tasks").toArray()) {
            const QJsonObject task = v.toObject();
            if (task.value("type").toString() == QLatin1String("terminal")
                && task.value("input").toObject().value("_task_id").toString() == run)
                id = task.value("id").toString();
        }
    } else if (extra.contains("route")) {
        const ServedAnswer made = a.post(QStringLiteral("/v1/terminal/run"), {{"command", "echo printed for a"}});
        QVERIFY2(made.status == 202, made.body.left(400).constData());
        id = made.json().value("id").toString();
    } else {
        const ServedAnswer ran =
            invokeTool(a, QStringLiteral("terminal.execute"), {{"command", "echo printed for a"}}, extra);
        QVERIFY2(ran.status == 200 || ran.status == 202, ran.body.left(400).constData());
        id = ran.json().value("task_id").toString();
    }
    revoke(QStringLiteral("terminal.execute"));
    QVERIFY(!id.isEmpty());
    QCOMPARE(a.request("GET", QStringLiteral("/v1/tasks/") + id).status, 200);
    QCOMPARE(b.request("GET", QStringLiteral("/v1/tasks/") + id).status, 404);
    QVERIFY(!b.request("GET", QStringLiteral("/v1/tasks?limit=500")).body.contains(id.toUtf8()));
    QCOMPARE(b.request("POST", QStringLiteral("/v1/tasks/") + id + QStringLiteral("/cancel"), "{}").status, 404);
    const auto seenBy = [&id, start](ServedConnection &client, const char *type) {
        int count = 0;
        for (const QJsonValue &v : client.request("GET", QStringLiteral("/v1/events?after=%1&limit=1000").arg(start))
                                       .json().value("events").toArray()) {
            const QJsonObject e = v.toObject();
            count += e.value("task_id").toString() == id && (!type || e.value("type").toString() == QLatin1String(type));
        }
        return count;
    };
    QCOMPARE(seenBy(b, nullptr), 0);
    // Its maker is told of the command's run, output and end.
    QTRY_COMPARE_WITH_TIMEOUT(seenBy(a, "terminal.completed"), 1, 20000);
    QVERIFY(seenBy(a, "terminal.started") == 1 && seenBy(a, "terminal.output") > 0);
    QCOMPARE(seenBy(b, nullptr), 0);
    // A call of b's whose request id b chose as a's task id tells a nothing.
    const int seenBefore = seenBy(a, nullptr);
    QCOMPARE(invokeTool(b, QStringLiteral("fs.read"), {{"path", "missing.txt"}}, {{"request_id", id}}).status, 404);
    QCOMPARE(seenBy(a, nullptr), seenBefore);
}

// A tool call is cancelled by the client that made it (or the host), never
// by another client that names its request id.
void TestLocalApiRoutes::toolCallsAreCancelledOnlyByTheirClient()
{
    QVERIFY(openWorkspace());
    const QString root = QDir(m_outside).canonicalPath() + QStringLiteral("/cancelled-calls");
    QVERIFY(QDir().mkpath(root));
    const QStringList tokens{clientToken(root), clientToken(root)};
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    const qint64 start = get(QStringLiteral("/v1/events?after=0&limit=1")).json().value("latest_seq").toInteger();
    QString id = QStringLiteral("call of a, one");
    const auto call = [&](const char *command) {
        return a.send("POST", QStringLiteral("/v1/tools/invoke"),
                      QJsonDocument(QJsonObject{{"name", "Shell"},
                                                {"input", QJsonObject{{"command", command}}},
                                                {"request_id", id},
                                                {"conversation_id", "talk of a, cancelled"},
                                                {"timeout_ms", 30000}})
                          .toJson(QJsonDocument::Compact));
    };
    QVERIFY(call("sleep 2; echo finished"));
    const auto started = [&] {
        for (const QJsonValue &v : get(QStringLiteral("/v1/events?after=%1&limit=1000").arg(start)).json().value("events").toArray()) {
            const QJsonObject e = v.toObject();
            if (e.value("type").toString() == QLatin1String("tool.started")
                && e.value("payload").toObject().value("request_id").toString() == id)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(started(), 20000);
    const ServedAnswer refused = b.post(QStringLiteral("/v1/tools/cancel"), {{"request_id", id}});
    QCOMPARE(refused.status, 404);
    const ServedAnswer finished = a.receive(30000);
    QVERIFY2(finished.status == 200 && finished.body.contains("finished"), finished.body.left(400).constData());
    // Its own client cancels it.
    id = QStringLiteral("call of a, two");
    QVERIFY(call("sleep 20; echo finished"));
    QTRY_VERIFY_WITH_TIMEOUT(started(), 20000);
    // One connection answers in order: the call, cancelled, then the cancel.
    QCOMPARE(a.post(QStringLiteral("/v1/tools/cancel"), {{"request_id", id}}).status, 499);
    QCOMPARE(a.receive(30000).status, 200);
}

void TestLocalApiRoutes::oneRequestIdOfTwoClientsIsTwoCalls_data()
{
    QTest::addColumn<int>("canceller");
    QTest::addRow("first client cancels its call") << 0;
    QTest::addRow("second client cancels its call") << 1;
}

// Two clients that pick one request id make two calls: a cancel of one
// ends only its caller's call, and the other's runs to its end.
void TestLocalApiRoutes::oneRequestIdOfTwoClientsIsTwoCalls()
{
    QFETCH(int, canceller);
    QVERIFY(openWorkspace());
    const QString root = QDir(m_outside).canonicalPath() + QStringLiteral("/shared-request-ids");
    QVERIFY(QDir().mkpath(root));
    std::vector<std::unique_ptr<ServedConnection>> clients;
    for (int i = 0; i < 2; ++i)
        clients.push_back(std::make_unique<ServedConnection>(
            m_program->port(), post(QStringLiteral("/v1/projects/open"), {{"path", root}, {"client", true}})
                                   .json().value("client_token").toString()));
    const qint64 start = get(QStringLiteral("/v1/events?after=0&limit=1")).json().value("latest_seq").toInteger();
    const QString id = QStringLiteral("one id, ") + QTest::currentDataTag();
    for (int i = 0; i < 2; ++i) {
        QVERIFY(clients[i]->send("POST", QStringLiteral("/v1/tools/invoke"),
                                 QJsonDocument(QJsonObject{{"name", "Shell"},
                                                           {"input", QJsonObject{{"command", "sleep 8; echo finished"}}},
                                                           {"request_id", id},
                                                           {"conversation_id", QStringLiteral("talk %1, ").arg(i) + id},
                                                           {"timeout_ms", 60000}})
                                     .toJson(QJsonDocument::Compact)));
    }
    const auto started = [&] {
        int count = 0;
        for (const QJsonValue &v : get(QStringLiteral("/v1/events?after=%1&limit=1000").arg(start)).json().value("events").toArray()) {
            const QJsonObject e = v.toObject();
            count += e.value("type").toString() == QLatin1String("tool.started")
                && e.value("payload").toObject().value("request_id").toString() == id;
        }
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(started(), 2, 20000);
    ServedConnection &mine = *clients[canceller];
    ServedConnection &other = *clients[1 - canceller];
    // One connection answers in order: the call, cancelled, then the cancel.
    const ServedAnswer cancelled = mine.post(QStringLiteral("/v1/tools/cancel"), {{"request_id", id}});
    QVERIFY2(cancelled.status == 499, cancelled.body.left(400).constData());
    QCOMPARE(mine.receive(30000).status, 200);
    const ServedAnswer finished = other.receive(60000);
    QVERIFY2(finished.status == 200 && finished.body.contains("finished"), finished.body.left(400).constData());
}

// Each conversation a client names stays its own while the host runs, so a
// client names a bounded number of them: past the bound a new one is
// refused with a reason, while the ones it has and another's stay as they were.
void TestLocalApiRoutes::conversationsAClientNamesAreBounded()
{
    QVERIFY(openWorkspace());
    const QString root = QDir(m_outside).canonicalPath() + QStringLiteral("/many-talks");
    QVERIFY(QDir().mkpath(root));
    const QStringList tokens{clientToken(root), clientToken(root)};
    ServedConnection a(m_program->port(), tokens.at(0));
    ServedConnection b(m_program->port(), tokens.at(1));
    const auto call = [](ServedConnection &client, const QString &conversation) {
        return invokeTool(client, QStringLiteral("no.such.tool"), {}, {{"conversation_id", conversation}});
    };
    constexpr int kBound = 1024;
    for (int i = 0; i < kBound; ++i) {
        const ServedAnswer named = call(a, QStringLiteral("talk %1 of a").arg(i));
        if (named.code() != QLatin1String("tool_not_found"))
            QFAIL(qPrintable(QStringLiteral("talk %1: ").arg(i) + QString::fromUtf8(named.body.left(300))));
    }
    const ServedAnswer refused = call(a, QStringLiteral("one talk too many"));
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.code(), QStringLiteral("too_many_conversations"));
    const ServedAnswer run = a.post(QStringLiteral("/v1/agent/tasks"),
                                    {{"provider", "scripted"},
                                     {"conversation_id", "a run's talk too many"},
                                     {"plan", QJsonArray{QJsonObject{{"type", "final"}, {"text", "done"}}}}});
    QCOMPARE(run.status, 429);
    QCOMPARE(call(a, QStringLiteral("talk 0 of a")).code(), QStringLiteral("tool_not_found"));
    QCOMPARE(call(a, QStringLiteral("talk 1023 of a")).code(), QStringLiteral("tool_not_found"));
    // Another client is not bound by a's names, and never gets one of them.
    QCOMPARE(call(b, QStringLiteral("one talk too many")).code(), QStringLiteral("tool_not_found"));
    QCOMPARE(call(b, QStringLiteral("talk 5 of a")).code(), QStringLiteral("conversation_not_found"));
    QCOMPARE(call(a, QStringLiteral("one talk too many")).code(), QStringLiteral("conversation_not_found"));
}

VORLEX_TEST_MAIN(TestLocalApiRoutes)
#include "tst_localapiroutes.moc"
