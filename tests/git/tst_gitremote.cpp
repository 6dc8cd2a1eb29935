#include "tests/git/gitfixture.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

using namespace GitFixture;

// Git on a remote workspace: every run goes to the host's "/v1/git/run".
class TestGitRemote : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { isolateGit(); }
    void endpoint();
    void replies_data();
    void replies();
    void requestBody_data();
    void requestBody();
    void queuedJobsAndRefreshGoToHost();
    void pollReplacesWatch();
};

namespace {

QJsonObject bodyOf(const StubHttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// runSync blocks its thread; the stand-in host answers on this one.
GitRunResult runOffThread(GitService &git, const QStringList &args, int timeoutMs)
{
    QFuture<GitRunResult> f = QtConcurrent::run([&git, args, timeoutMs] { return git.runSync(args, timeoutMs); });
    (void)QTest::qWaitFor([&f] { return f.isFinished(); }, 30000);
    return f.result();
}

struct Fixture {
    QTemporaryDir dir;
    StubHttpServer host;
    std::unique_ptr<Service> svc;
    Fixture()
    {
        if (!host.listen())
            return;
        svc = std::make_unique<Service>(dir.path());
    }
    // Binds the service to the stand-in host and lets the refresh that starts run out.
    bool connectToHost()
    {
        if (!svc)
            return false;
        host.setResponse("POST", "/v1/git/run", StubHttpResponse::json(200, R"({"ok":true})"));
        svc->git.setRemoteEndpoint(QString(), host.port(), QStringLiteral("tok"));
        return QTest::qWaitFor([this] { return !svc->git.isBusy(); }, 20000);
    }
};

} // namespace

void TestGitRemote::endpoint()
{
    Fixture f;
    QVERIFY(f.svc);
    GitService &git = f.svc->git;
    QVERIFY(!git.hasRemoteEndpoint());
    git.setRemoteEndpoint(QStringLiteral("  "), 0, QStringLiteral("tok"));
    QVERIFY(!git.hasRemoteEndpoint());
    git.setRemoteEndpoint(QString(), 41000, QString());
    QVERIFY(!git.hasRemoteEndpoint());
    // An empty host means the loopback address.
    f.host.setResponse("POST", "/v1/git/run", StubHttpResponse::json(200, R"({"ok":true,"exit_code":0,"stdout":"x"})"));
    git.setRemoteEndpoint(QStringLiteral(" "), f.host.port(), QStringLiteral("tok"));
    QVERIFY(git.hasRemoteEndpoint());
    QTRY_VERIFY_WITH_TIMEOUT(f.host.requestCount() > 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!git.isBusy(), 20000);
    const StubHttpRequest first = f.host.requests().first();
    QCOMPARE(first.header("Authorization"), QByteArray("Bearer tok"));
    git.clearRemoteEndpoint();
    QVERIFY(!git.hasRemoteEndpoint());
}

void TestGitRemote::replies_data()
{
    QTest::addColumn<StubHttpResponse>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("ok") << StubHttpResponse::json(200, R"({"ok":true,"exit_code":0,"stdout":"main\n","stderr":"w"})")
                        << true << 0 << "main\n" << "w";
    QTest::newRow("no ok, exit 1") << StubHttpResponse::json(200, R"({"exit_code":1,"stderr":"fatal: x"})") << false
                                   << 1 << "" << "fatal: x";
    QTest::newRow("no ok, no exit code") << StubHttpResponse::json(200, R"({"stdout":"y"})") << true << 0 << "y" << "";
    QTest::newRow("git failed on the host")
        << StubHttpResponse::json(200, R"({"ok":false,"exit_code":-1,"stderr":"git timed out."})") << false << -1 << ""
        << "git timed out.";
    QTest::newRow("401") << StubHttpResponse::json(401, R"({"error":{"code":"token_required","message":"Bad token."}})")
                         << false << -1 << "" << "Bad token.";
    QTest::newRow("400 refused args")
        << StubHttpResponse::json(400, R"({"error":{"code":"invalid_git_args","message":"Git arguments are empty or not allowed."}})")
        << false << -1 << "" << "Git arguments are empty or not allowed.";
    QTest::newRow("500 with a message, no code")
        << StubHttpResponse::json(500, R"({"error":{"message":"boom"}})") << false << -1 << "" << "boom";
    QTest::newRow("500 without a message") << StubHttpResponse::json(500, "{}") << false << -1 << ""
                                           << "Host git request failed.";
    StubHttpResponse html = StubHttpResponse::json(200, "<html>proxy</html>");
    html.contentType = "text/html";
    QTest::newRow("non-JSON") << html << false << -1 << "" << "Disconnected from host.";
    StubHttpResponse drop;
    drop.dropConnection = true;
    QTest::newRow("dropped") << drop << false << -1 << "" << "Disconnected from host.";
}

void TestGitRemote::replies()
{
    QFETCH(StubHttpResponse, reply);
    Fixture f;
    QVERIFY(f.connectToHost());
    GitService &git = f.svc->git;
    f.host.setResponse("POST", "/v1/git/run", reply);
    const GitRunResult r = runOffThread(git, {"branch", "--show-current"}, 0);
    QTEST(r.ok, "ok");
    QTEST(int(r.exitCode), "exitCode");
    QTEST(r.stdoutText, "out");
    QTEST(r.stderrText, "err");

    // The queued form reports the same.
    GitService::Job job;
    job.args = GitService::quotedGitBaseArgs() << "status";
    QStringList got;
    job.onFinished = [&](bool ok, const QString &out, const QString &err) {
        got << (ok ? "ok" : "failed") << out << err;
    };
    git.enqueue(job);
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 3, 20000);
    QFETCH(QString, err);
    QCOMPARE(got.at(2), err);
    git.clearRemoteEndpoint();
}

void TestGitRemote::requestBody_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QJsonValue>("sent");
    QTest::newRow("no time-out") << 0 << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("5000") << 5000 << QJsonValue(5000);
    QTest::newRow("120000") << 120000 << QJsonValue(120000);
}

void TestGitRemote::requestBody()
{
    QFETCH(int, timeoutMs);
    QFETCH(QJsonValue, sent);
    Fixture f;
    QVERIFY(f.connectToHost());
    GitService &git = f.svc->git;
    f.host.clearRequests();
    QVERIFY(runOffThread(git, {"log", "-1"}, timeoutMs).ok);
    QCOMPARE(f.host.requestCount(), 1);
    const QJsonObject body = bodyOf(f.host.requests().first());
    QCOMPARE(body.value("args").toArray(), QJsonArray::fromStringList(GitService::quotedGitBaseArgs() + QStringList{"log", "-1"}));
    QVERIFY(!body.contains("stdin"));
    QCOMPARE(body.value("timeout_ms"), sent);

    // Standard input travels in the body (the credential approve job).
    f.host.clearRequests();
    GitService::Job job;
    job.args = GitService::quotedGitBaseArgs() << "credential" << "approve";
    job.quiet = true;
    job.stdinText = QStringLiteral("protocol=https\n\n");
    git.enqueue(job);
    QTRY_COMPARE_WITH_TIMEOUT(f.host.requestCount(), 1, 20000);
    QCOMPARE(bodyOf(f.host.requests().first()).value("stdin").toString(), QStringLiteral("protocol=https\n\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!git.isBusy(), 20000);
    git.clearRemoteEndpoint();
}

void TestGitRemote::queuedJobsAndRefreshGoToHost()
{
    Fixture f;
    QVERIFY(f.svc);
    GitService &git = f.svc->git;
    QStringList verbs;
    f.host.setHandler("POST", "/v1/git/run", [&](const StubHttpRequest &request) {
        QStringList args;
        for (const QJsonValue &v : bodyOf(request).value("args").toArray())
            args << v.toString();
        const QString verb = GitService::gitVerb(args);
        verbs << verb;
        QString out;
        if (verb == QLatin1String("rev-parse"))
            out = QStringLiteral("/srv/p\n");
        else if (verb == QLatin1String("status"))
            out = QString::fromLatin1(QByteArray("## main...origin/main\0?? new.txt\0", 33));
        return StubHttpResponse::json(
            200, QJsonDocument(QJsonObject{{"ok", true}, {"exit_code", 0}, {"stdout", out}}).toJson(QJsonDocument::Compact));
    });
    QSignalSpy changed(&git, &GitService::snapshotChanged);
    git.setRemoteEndpoint(QString(), f.host.port(), QStringLiteral("tok"));
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty() && git.snapshot().isRepo && !git.isBusy(), 20000);
    const GitSnapshot s = git.snapshot();
    QCOMPARE(s.branch, QStringLiteral("main"));
    QCOMPARE(s.untracked.size(), 1);
    QCOMPARE(verbs.mid(0, 3), (QStringList{"rev-parse", "status", "branch"}));

    Reports reports;
    reports.attach(git);
    git.stageAll();
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 20000);
    QCOMPARE(reports.finished.first(), qMakePair(true, QStringLiteral("Staged all changes.")));
    QVERIFY(verbs.contains("add"));
    QTRY_VERIFY_WITH_TIMEOUT(!git.isBusy(), 20000);
    git.clearRemoteEndpoint();
}

void TestGitRemote::pollReplacesWatch()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    StubHttpServer host;
    QVERIFY(host.listen());
    host.setResponse("POST", "/v1/git/run", StubHttpResponse::json(200, R"({"ok":true,"stdout":""})"));
    svc.git.setRemoteEndpoint(QString(), host.port(), QStringLiteral("tok"));
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 20000);
    // Refreshes keep coming without any change on the local disk.
    const int before = host.requestCount();
    QTRY_VERIFY_WITH_TIMEOUT(host.requestCount() > before, 10000);
    // With the endpoint cleared the poll stops and git runs locally again.
    svc.git.clearRemoteEndpoint();
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 20000);
    const int cleared = host.requestCount();
    QVERIFY(svc.refreshNow());
    QVERIFY(svc.git.snapshot().isRepo);
    QCOMPARE(svc.git.snapshot().branch, QStringLiteral("main"));
    QCOMPARE(host.requestCount(), cleared);
}

VORLEX_TEST_MAIN(TestGitRemote)
#include "tst_gitremote.moc"
