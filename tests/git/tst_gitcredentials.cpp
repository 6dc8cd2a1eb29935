#include "tests/git/githttpserver.h"
#include "tests/git/gitfixture.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace GitFixture;

// A push or pull that the server refuses for want of credentials parks, the
// user's answer is stored through git's credential helper and the job runs
// again; a cancel answers it.
class TestGitCredentials : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void authFailureText_data();
    void authFailureText();
    void authRequest_data();
    void authRequest();
    void refusedPushParksAndRunsAgain();
    void cancelAnswersParkedPush();
    void submitWithoutRememberAsksAgain();
    void submitWithNothingParkedResumes();
    void noOneToAskFailsInsteadOfParking();
    void credentialLineBreaksAreNotStored();

private:
    struct Remote {
        std::unique_ptr<Repos> repos;
        std::unique_ptr<GitHttpServer> server;
        std::unique_ptr<Service> svc;
    };
    // A clone whose origin is the loopback server; with a local commit to push.
    Remote makeRemote(bool withChange);
    static void commitChange(const QString &work, const QString &name);
    QString m_store;
};

void TestGitCredentials::initTestCase()
{
    isolateGit();
    // git's own store helper, in the throw-away home.
    m_store = TestEnv::home() + QStringLiteral("/git-credentials");
    qputenv("GIT_CONFIG_COUNT", "4");
    qputenv("GIT_CONFIG_KEY_2", "credential.helper");
    qputenv("GIT_CONFIG_VALUE_2", QByteArray("store --file=") + m_store.toUtf8());
    qputenv("GIT_CONFIG_KEY_3", "http.receivepack");
    qputenv("GIT_CONFIG_VALUE_3", "true");
}

void TestGitCredentials::authFailureText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("failure");
    QTest::newRow("capitals") << "remote: Invalid Username Or Password" << true;
    QTest::newRow("askpass gave nothing")
        << "fatal: could not read Username for 'https://h': terminal prompts disabled" << true;
    QTest::newRow("ssh key") << "git@h: Permission denied (publickey)." << true;
    QTest::newRow("403 without http") << "error: The requested URL returned error: 403" << false;
    QTest::newRow("403 with http") << "fatal: unable to access 'http://h/': The requested URL returned error: 403"
                                   << true;
    QTest::newRow("rejected push") << "! [rejected] main -> main (fetch first)" << false;
}

void TestGitCredentials::authFailureText()
{
    QFETCH(QString, text);
    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService git(&workspace, &bus);
    QTEST(git.isAuthFailure(QString(), text), "failure");
    QTEST(git.isAuthFailure(text, QString()), "failure");
}

void TestGitCredentials::authRequest_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("upstream");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::newRow("scp-like") << "git@example.org:team/r.git" << "origin/main" << "" << 1 << "" << "example.org" << "";
    QTest::newRow("https with user") << "https://ann%40corp@example.org/r.git" << "" << "" << 0 << "https"
                                     << "example.org" << "ann@corp";
    QTest::newRow("https beats publickey") << "https://example.org/r.git" << "" << "publickey" << 0 << "https"
                                           << "example.org" << "";
    QTest::newRow("ssh url, host from remote") << "ssh://git@example.org/r.git" << "up/main" << "" << 1 << ""
                                               << "up" << "";
    QTest::newRow("ssh url, no upstream") << "ssh://git@example.org/r.git" << "" << "" << 1 << "" << "" << "";
    QTest::newRow("no remote url") << "" << "" << "" << 0 << "https" << "" << "";
}

void TestGitCredentials::authRequest()
{
    QFETCH(QString, url);
    QFETCH(QString, upstream);
    QFETCH(QString, output);
    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService git(&workspace, &bus);
    GitSnapshot s;
    s.remoteUrl = url;
    s.upstream = upstream;
    s.remote = GitService::remoteNameFromUpstream(upstream);
    git.storeSnapshot(s);
    const GitAuthRequest r = git.makeAuthRequest(QStringLiteral("  ") + output + QString(700, 'x'));
    QTEST(int(r.kind), "kind");
    QTEST(r.protocol, "protocol");
    QTEST(r.host, "host");
    QTEST(r.username, "user");
    QCOMPARE(r.remoteUrl, url);
    QCOMPARE(r.message.size(), 600);
}

TestGitCredentials::Remote TestGitCredentials::makeRemote(bool withChange)
{
    Remote r;
    r.repos = makeRepos();
    QFile::remove(m_store);
    r.server = std::make_unique<GitHttpServer>(r.repos->temp.path(), QStringLiteral("alice"), QStringLiteral("s3cret"));
    if (!r.server->listen())
        return r;
    r.server->serve(QStringLiteral("upstream.git"));
    git(r.repos->work, {"remote", "set-url", "origin", r.server->urlOf("upstream.git")});
    if (withChange)
        commitChange(r.repos->work, QStringLiteral("a.txt"));
    r.svc = std::make_unique<Service>(r.repos->work);
    if (!r.svc->refreshNow())
        r.svc.reset();
    return r;
}

void TestGitCredentials::commitChange(const QString &work, const QString &name)
{
    writeFile(work + QLatin1Char('/') + name, "change\n");
    git(work, {"add", name});
    git(work, {"commit", "-q", "-m", name});
}

void TestGitCredentials::refusedPushParksAndRunsAgain()
{
    Remote remote = makeRemote(true);
    QVERIFY(remote.svc);
    GitService &svc = remote.svc->git;
    Reports reports;
    reports.attach(svc);
    QSignalSpy asked(&svc, &GitService::authenticationRequired);
    svc.push(reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 30000);
    const GitAuthRequest request = asked.first().first().value<GitAuthRequest>();
    QCOMPARE(request.kind, 0);
    QCOMPARE(request.protocol, QStringLiteral("http"));
    QCOMPARE(request.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(request.remoteUrl, remote.server->urlOf("upstream.git"));
    QVERIFY(svc.isAuthPending());
    QVERIFY(svc.isBusy());
    QVERIFY(reports.finished.isEmpty());
    QVERIFY(reports.completions.isEmpty());
    // Nothing runs while parked, a refresh included.
    GitService::Job probe;
    probe.args = GitService::quotedGitBaseArgs() << "status";
    bool probed = false;
    bool submitted = false;
    bool probedWhileParked = false;
    probe.onFinished = [&](bool, const QString &, const QString &) {
        probed = true;
        probedWhileParked = !submitted;
    };
    svc.enqueue(probe);
    svc.refresh();

    submitted = true;
    svc.submitCredentials(QStringLiteral("alice"), QStringLiteral("s3cret"), true);
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 1, 30000);
    QVERIFY2(reports.completions.first().first, qPrintable(reports.completions.first().second));
    QVERIFY(reports.completions.first().second.startsWith(QStringLiteral("Push completed.")));
    QVERIFY(probed);
    QVERIFY(!probedWhileParked);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(git(remote.repos->bare, {"log", "-1", "--format=%s", "main"}).out.trimmed(), QStringLiteral("a.txt"));
    // Stored by git's helper, for the host and its port.
    const QUrl url(remote.server->urlOf("upstream.git"));
    const QByteArray stored = readFile(m_store).trimmed();
    QVERIFY(stored.startsWith("http://alice:s3cret@127.0.0.1"));
    QVERIFY(stored.endsWith(QByteArray::number(url.port())));
    QTRY_VERIFY_WITH_TIMEOUT(!svc.isBusy(), 20000);

    // The next push finds the stored credential without asking.
    commitChange(remote.repos->work, "b.txt");
    svc.push(reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 2, 30000);
    QVERIFY(reports.completions.last().first);
    QCOMPARE(asked.size(), 1);
}

void TestGitCredentials::cancelAnswersParkedPush()
{
    Remote remote = makeRemote(true);
    QVERIFY(remote.svc);
    GitService &svc = remote.svc->git;
    Reports reports;
    reports.attach(svc);
    QSignalSpy asked(&svc, &GitService::authenticationRequired);
    QSignalSpy changed(&svc, &GitService::snapshotChanged);
    svc.push(reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 30000);
    svc.cancelAuthentication();
    QCOMPARE(reports.finished, (QList<QPair<bool, QString>>{{false, QStringLiteral("Authentication cancelled.")}}));
    QCOMPARE(reports.completions, reports.finished);
    QVERIFY(!svc.isAuthPending());
    // A refresh follows.
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty() && !svc.isBusy(), 20000);
    QVERIFY(!QFileInfo::exists(m_store));
}

void TestGitCredentials::submitWithoutRememberAsksAgain()
{
    Remote remote = makeRemote(true);
    QVERIFY(remote.svc);
    GitService &svc = remote.svc->git;
    QSignalSpy asked(&svc, &GitService::authenticationRequired);
    svc.pull();
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 30000);
    svc.submitCredentials(QStringLiteral("alice"), QStringLiteral("s3cret"), false);
    // Nothing stored: the re-run asks through askpass, is refused and parks again.
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, 30000);
    QVERIFY(svc.isAuthPending());
    QVERIFY(!QFileInfo::exists(m_store));
    svc.cancelAuthentication();
}

void TestGitCredentials::noOneToAskFailsInsteadOfParking()
{
    Remote remote = makeRemote(true);
    QVERIFY(remote.svc);
    GitService &svc = remote.svc->git;
    Reports reports;
    reports.attach(svc);
    svc.push(reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 1, 30000);
    QVERIFY(!reports.completions.first().first);
    QVERIFY(svc.isAuthFailure(reports.completions.first().second, QString()));
    QVERIFY(!svc.isAuthPending());
    QTRY_VERIFY_WITH_TIMEOUT(!svc.isBusy(), 20000);
}

void TestGitCredentials::submitWithNothingParkedResumes()
{
    auto repos = makeRepos();
    Service s(repos->work);
    Reports reports;
    reports.attach(s.git);
    s.git.submitCredentials(QStringLiteral("u"), QStringLiteral("p"), false);
    QVERIFY(reports.finished.isEmpty());
    QVERIFY(!s.git.isBusy());
}

void TestGitCredentials::credentialLineBreaksAreNotStored()
{
    Remote remote = makeRemote(false);
    QVERIFY(remote.svc);
    GitService &svc = remote.svc->git;
    // A user name with a line break would name another host for the secret.
    svc.enqueueCredentialApprove(QStringLiteral("alice\nhost=evil.example"), QStringLiteral("pw"));
    svc.enqueueCredentialApprove(QStringLiteral("alice"), QStringLiteral("pw\r"));
    QTRY_VERIFY_WITH_TIMEOUT(!svc.isBusy(), 20000);
    QVERIFY(!QFileInfo::exists(m_store));
    svc.enqueueCredentialApprove(QStringLiteral("alice"), QStringLiteral("p w%1"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_store), 20000);
    QVERIFY(readFile(m_store).contains("alice:p%20w%251@127.0.0.1"));
}

// Started by git as its askpass program: refuse, as a user who cancels.
VORLEX_TEST_ENTRY
{
    if (!qEnvironmentVariableIsEmpty("VORLEX_GIT_ASKPASS"))
        return 1;
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestGitCredentials tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_gitcredentials.moc"
