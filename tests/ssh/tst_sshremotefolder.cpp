/*
 * Drives the remote folder and tunnel services in this process against a program in host mode,
 * through blocking and asynchronous opens, a close, refusals and a move to a new host. The host
 * and the bus serve the whole run, while init() builds fresh services for each test and cleanup()
 * drops them again. Outcomes are read from three sides: the returned or signalled result, the
 * ordered topics on the bus, and the tool endpoint calls recorded in m_toolCalls. A spy holds only
 * what is emitted after its construction, so it has to exist before the step it watches.
 */
#include "core/events/eventbus.h"
#include "core/localapi/hostauth.h"
#include "core/localapiclient/remoteeventbridge.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshsessionservice.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/workspace/workspaceservice.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/guiticker.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

#include <signal.h>

namespace {
// An upper bound only: the waits end as soon as their condition holds, so a large value costs time
// in a failing run alone.
constexpr int kWaitMs = 20000;
// Longer than any pause a busy machine makes, shorter than the host request's timeout.
constexpr qint64 kHangMs = 10000;

// Keeps publishing order and repeats, so a caller can compare the whole sequence; a null prefix
// matches each type.
QStringList topics(const QSignalSpy &spy, const QString &prefix)
{
    QStringList list;
    for (const QList<QVariant> &args : spy) {
        const QString type = args.at(0).value<BusEvent>().type;
        if (type.startsWith(prefix))
            list << type;
    }
    return list;
}
}

// The remote folder and tunnel services against the program in host mode;
// the tunnel seam makes the forward the host's own loopback port.
class TestSshRemoteFolder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void openBindsBackendBridgeAndTools();
    // QTest pairs a test with its table by name, running folderOpensByItsExactName_data() first;
    // renaming one without the other leaves the test without its rows.
    void folderOpensByItsExactName_data();
    void folderOpensByItsExactName();
    void hostFileChangeArrivesThroughTheBridge();
    void closeRemoteUndoesEverything();
    void refusalsBeforeAnyEvent_data();
    void refusalsBeforeAnyEvent();
    void wrongTokenClosesNothingOpenAndPublishesError();
    void tunnelReuseAndStaleToken();
    void openAsyncAnswersOnce();
    void openAsyncRefusals_data();
    void openAsyncRefusals();
    void refusedFolderKeepsAReusedTunnel_data();
    void refusedFolderKeepsAReusedTunnel();
    void retargetAsksTheNewHostOffTheGuiThread();
    void retargetRefusedBindsNothing();

private:
    WorkspaceOpenResult openProject();

    // Started once for the whole run; a test that needs a second host makes its own ServedProgram.
    std::unique_ptr<ServedProgram> m_host;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_project;
    // Declared before the services, which hold its address, so it is destroyed after them. It
    // outlives the single test, unlike the services.
    EventBus m_bus;
    std::unique_ptr<SshSessionService> m_sessions;
    std::unique_ptr<SshTunnelService> m_tunnels;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<SshRemoteFolderService> m_remote;
    // What the tool endpoint was told, in order, as "set host port token" or "clear".
    QStringList m_toolCalls;
};

void TestSshRemoteFolder::initTestCase()
{
    // Set before init() creates any service, so that each tunnel of this run goes straight to the
    // host's port; openBindsBackendBridgeAndTools() relies on it when it expects localPort() to
    // equal the host's port.
    qputenv("VORLEX_TEST_TUNNEL_DIRECT", "1");
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/remote-XXXXXX"));
    // The tests compare the root that comes back with this string. A symlink in the temporary path
    // could spell the same folder in two ways, hence the canonical form.
    m_project = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/proj");
    QVERIFY(QDir().mkpath(m_project));
    m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(m_host->isServing());
}

void TestSshRemoteFolder::cleanupTestCase()
{
    // Stops the host before the folder it served goes: m_dir is removed only with the test object.
    m_host.reset();
}

// QTest calls this before each test and each data row, so no row sees a folder, tunnel or tool
// call of the one before.
void TestSshRemoteFolder::init()
{
    m_toolCalls.clear();
    m_sessions = std::make_unique<SshSessionService>(&m_bus);
    m_tunnels = std::make_unique<SshTunnelService>(&m_bus);
    m_workspace = std::make_unique<WorkspaceService>(&m_bus);
    SshToolEndpoint tools{[this](const QString &host, quint16 port, const QString &token) {
                              m_toolCalls << QStringLiteral("set %1 %2 %3").arg(host).arg(port).arg(token);
                          },
                          [this] { m_toolCalls << QStringLiteral("clear"); }};
    m_remote = std::make_unique<SshRemoteFolderService>(&m_bus, m_sessions.get(), m_tunnels.get(), m_workspace.get(),
                                                        nullptr, nullptr, nullptr, tools);
}

void TestSshRemoteFolder::cleanup()
{
    // Closing comes first, while the services it works on still exist. m_remote holds plain
    // pointers to the other three, so it is also the first to be destroyed. Closing is fine for
    // tests that opened nothing or closed already.
    m_remote->closeRemote();
    m_remote.reset();
    m_workspace.reset();
    m_tunnels.reset();
    m_sessions.reset();
}

namespace {
// The one tool endpoint set: the host's port and a client token it made for `root`.
bool setsClientOf(const QStringList &calls, quint16 port, const QString &connectionToken, const QString &root)
{
    const QString head = QStringLiteral("set 127.0.0.1 %1 ").arg(port);
    QString named;
    return calls.size() == 1 && calls.first().startsWith(head)
        && HostAuth::clientRootOf(connectionToken, calls.first().mid(head.size()), &named) && named == root;
}
} // namespace

WorkspaceOpenResult TestSshRemoteFolder::openProject()
{
    return m_remote->openUri(QStringLiteral("ssh+127.0.0.1://") + m_project, m_host->port(), m_host->token(), 0,
                             false);
}

void TestSshRemoteFolder::openBindsBackendBridgeAndTools()
{
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    const WorkspaceOpenResult result = openProject();
    QVERIFY2(result.ok, qPrintable(result.code + QLatin1Char(' ') + result.message));
    QCOMPARE(result.root, m_project);
    QVERIFY(m_remote->isRemoteOpen());
    QVERIFY(m_tunnels->isOpen());
    QCOMPARE(m_tunnels->localPort(), m_host->port());
    QCOMPARE(m_tunnels->connectionToken(), m_host->token());
    // The cast gives null for any other kind of backend, so the check below also proves that the
    // local one was replaced.
    auto *backend = qobject_cast<RemoteFileBackend *>(m_workspace->fileBackend());
    QVERIFY(backend);
    QCOMPARE(backend->root(), m_project);
    // The window's own token at the host, naming its folder.
    QVERIFY(setsClientOf(m_toolCalls, m_host->port(), m_host->token(), m_project));
    // The upgrade may come after openUri() has returned. Waiting here runs the event loop, which a
    // plain check would not.
    QTRY_VERIFY_WITH_TIMEOUT(m_remote->eventBridge()->isUpgraded(), kWaitMs);
    // The whole list is compared, so an extra, missing or swapped topic fails: the tunnel's two
    // events lie between the folder's opening and ready.
    QCOMPARE(topics(events, QStringLiteral("ssh.")),
             (QStringList{"ssh.remote_folder.opening", "ssh.tunnel.opening", "ssh.tunnel.ready",
                          "ssh.remote_folder.ready"}));
    // Goes through all topics, not only the "ssh." ones: the connection token must not travel in
    // any payload, since everything on the bus can read it.
    for (const QList<QVariant> &args : events)
        QVERIFY(!QJsonDocument(args.at(0).value<BusEvent>().payload).toJson().contains(m_host->token().toUtf8()));
}

void TestSshRemoteFolder::folderOpensByItsExactName_data()
{
    QTest::addColumn<QString>("name");
    // The sibling is made with trimmed(): "trail " stands beside "trail", and "end\n" beside
    // "end". Trimming anywhere on the way would therefore open a folder that exists, and only the
    // name would tell.
    QTest::newRow("blank at the end, beside one without") << "trail ";
    QTest::newRow("line break at the end, beside one without") << "end\n";
}

// Through the URI, the tunnel and the host's open, the host opens the folder
// by its name byte for byte: never its sibling without the blank.
void TestSshRemoteFolder::folderOpensByItsExactName()
{
    QFETCH(QString, name);
    const QString named = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/named/");
    QVERIFY(QDir().mkpath(named + name));
    QVERIFY(QDir().mkpath(named + name.trimmed()));
    // uri() writes the address here, unlike the joined text in openProject(), so the test also
    // covers how a trailing blank or line break is carried in it.
    WorkspaceHandle handle;
    handle.scheme = WorkspaceScheme::Ssh;
    handle.authority = QStringLiteral("127.0.0.1");
    handle.path = named + name;
    const WorkspaceOpenResult opened = m_remote->openUri(handle.uri(), m_host->port(), m_host->token(), 0, false);
    QVERIFY2(opened.ok, qPrintable(opened.message));
    QCOMPARE(opened.root, handle.path);
    // Asks the host itself, over a separate request, which root it holds for a client token naming
    // this path; the window's own result could be right while the host had opened the sibling.
    const LocalApiResponse current = LocalApiClient::request(
        QStringLiteral("127.0.0.1"), m_host->port(), HostAuth::clientToken(m_host->token(), handle.path), "GET",
        QStringLiteral("/v1/projects/current"), {}, kWaitMs);
    QVERIFY2(current.ok, qPrintable(current.message));
    QCOMPARE(current.json.value(QStringLiteral("root")).toString(), handle.path);
    // What the window writes lands in that folder, not in its sibling.
    IFileBackend *backend = m_workspace->fileBackend();
    const QString marker = handle.path + QStringLiteral("/marker");
    // The write runs on a pool thread, yet result() blocks this one without running its event
    // loop. It works only as long as the write needs nothing from this thread; the captured
    // references stay valid because result() waits.
    const FileIoResult written = QtConcurrent::run([&] {
                                     return backend->write(marker, "m", IFileBackend::WriteMode::Truncate);
                                 }).result();
    QVERIFY2(written.ok, qPrintable(written.message));
    QVERIFY(QFile::exists(marker));
    QVERIFY(!QFile::exists(named + name.trimmed() + QStringLiteral("/marker")));
}

// The bridge, not polling, tells the backend of a change made on the host.
void TestSshRemoteFolder::hostFileChangeArrivesThroughTheBridge()
{
    QVERIFY(openProject().ok);
    // The write must not come before this: a change made while the bridge is still connecting
    // might not be pushed to it.
    QTRY_VERIFY_WITH_TIMEOUT(m_remote->eventBridge()->isUpgraded(), kWaitMs);
    auto *backend = qobject_cast<RemoteFileBackend *>(m_workspace->fileBackend());
    QVERIFY(backend);
    QSignalSpy changed(backend, &IFileBackend::entryChanged);
    // A second client with its own token for the same project, so the change does not come from
    // the backend that is watched.
    ServedConnection other(m_host->port(), HostAuth::clientToken(m_host->token(), m_project));
    QCOMPARE(other.post(QStringLiteral("/v1/files/write"), {{"path", "pushed.txt"}, {"content", "x"}, {"apply", true}})
                 .status,
             200);
    const QString target = m_project + QStringLiteral("/pushed.txt");
    // Either path will do, the new file's or that of the folder holding it, and other changes may
    // be reported beside it.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(changed.cbegin(), changed.cend(),
                                         [&](const QList<QVariant> &args) {
                                             return args.at(0).toString() == target
                                                 || args.at(0).toString() == m_project;
                                         }),
                             kWaitMs);
    // A cursor still at 0 is how the test tells the bridge from polling.
    QCOMPARE(backend->eventCursor(), qint64(0));
}

void TestSshRemoteFolder::closeRemoteUndoesEverything()
{
    QVERIFY(openProject().ok);
    // Read before the close, for comparison with the port that the closed event reports.
    const quint16 port = m_tunnels->localPort();
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    // Drops the "set" of the open, so the list can be compared with a lone "clear" below.
    m_toolCalls.clear();
    m_remote->closeRemote();
    QVERIFY(!m_remote->isRemoteOpen());
    QVERIFY(!m_workspace->isOpen());
    QVERIFY(!m_tunnels->isOpen());
    QVERIFY(m_tunnels->connectionToken().isEmpty());
    QVERIFY(!m_remote->eventBridge()->isUpgraded());
    // After a close the workspace still has a backend, a local one, so the pointer can be used
    // without a null check.
    QVERIFY(!m_workspace->fileBackend()->isRemote());
    QCOMPARE(m_toolCalls, QStringList{QStringLiteral("clear")});
    const QStringList order = topics(events, QString());
    QVERIFY(order.indexOf(QStringLiteral("workspace.closed")) >= 0);
    // indexOf() gives -1 for a missing topic. A missing workspace.closed would pass this
    // comparison, hence the check above; a missing ssh.remote_folder.closed fails it, as no index
    // is below -1.
    QVERIFY(order.indexOf(QStringLiteral("workspace.closed")) < order.indexOf(QStringLiteral("ssh.remote_folder.closed")));
    for (const QList<QVariant> &args : events) {
        const BusEvent event = args.at(0).value<BusEvent>();
        if (event.type == QLatin1String("ssh.remote_folder.closed"))
            QCOMPARE(event.payload.value("localPort").toInt(), int(port));
    }
    // A second close has nothing to announce.
    events.clear();
    m_remote->closeRemote();
    QVERIFY(topics(events, QStringLiteral("ssh.")).isEmpty());
}

void TestSshRemoteFolder::refusalsBeforeAnyEvent_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<int>("remotePort");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("code");
    // Each row spoils one argument and keeps the other two well formed, so the code can only stem
    // from that one. Three blanks count as no token.
    QTest::newRow("local URI") << "local:///tmp" << 1 << "t" << "invalid_uri";
    QTest::newRow("remote port 0") << "ssh+127.0.0.1:///tmp" << 0 << "t" << "invalid_port";
    QTest::newRow("blank token") << "ssh+127.0.0.1:///tmp" << 1 << "   " << "token_required";
}

void TestSshRemoteFolder::refusalsBeforeAnyEvent()
{
    QFETCH(QString, uri);
    QFETCH(int, remotePort);
    QFETCH(QString, token);
    QFETCH(QString, code);
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    const WorkspaceOpenResult result = m_remote->openUri(uri, quint16(remotePort), token, 0, false);
    QVERIFY(!result.ok);
    QCOMPARE(result.code, code);
    // Not even ssh.remote_folder.opening may appear: the arguments are checked before anything is
    // announced.
    QVERIFY(topics(events, QStringLiteral("ssh.")).isEmpty());
    QVERIFY(!m_tunnels->isOpen());
}

void TestSshRemoteFolder::wrongTokenClosesNothingOpenAndPublishesError()
{
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    // This token is well formed, so it passes the check that stops a blank one and fails only once
    // the tunnel is being opened. The code is the same, token_required, but here events have been
    // published.
    const WorkspaceOpenResult result = m_remote->openUri(QStringLiteral("ssh+127.0.0.1://") + m_project,
                                                         m_host->port(), QStringLiteral("wrong"), 0, false);
    QVERIFY(!result.ok);
    QCOMPARE(result.code, QStringLiteral("token_required"));
    QVERIFY(!m_workspace->isOpen());
    QVERIFY(!m_tunnels->isOpen());
    QVERIFY(m_toolCalls.isEmpty());
    // The tunnel reports its error before the folder does, and neither announces ready.
    QCOMPARE(topics(events, QStringLiteral("ssh.")),
             (QStringList{"ssh.remote_folder.opening", "ssh.tunnel.opening", "ssh.tunnel.error",
                          "ssh.remote_folder.error"}));
}

// Works on the tunnel service alone; m_remote takes no part until cleanup().
void TestSshRemoteFolder::tunnelReuseAndStaleToken()
{
    SshHostConfig host;
    host.hostName = QStringLiteral("127.0.0.1");
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    const SshTunnelHandshake first = m_tunnels->open(host, m_host->port(), m_host->token(), 0, false);
    QVERIFY(first.ok);
    QCOMPARE(first.mode, QStringLiteral("host"));
    events.clear();
    // Same endpoint, port and token: the running forward, no new ready event.
    const SshTunnelHandshake again = m_tunnels->open(host, m_host->port(), m_host->token(), 0, false);
    QVERIFY(again.ok);
    QCOMPARE(topics(events, QStringLiteral("ssh.")), QStringList{"ssh.tunnel.opening"});
    // Tokens are compared exactly: one blank more makes another token, and the forward is not
    // reused.
    QVERIFY(!SshTunnelService::canReuse(host, m_host->port(), m_host->token(), host, m_host->port(),
                                        m_host->token() + QLatin1Char(' ')));
    const SshTunnelHandshake stale = m_tunnels->open(host, m_host->port(), QStringLiteral("wrong"), 0, false);
    QVERIFY(!stale.ok);
    QCOMPARE(stale.errorCode, QStringLiteral("token_required"));
    // The status of a failed handshake must not hand back the good token of the earlier one.
    QVERIFY(!QJsonDocument(stale.status).toJson().contains(m_host->token().toUtf8()));
    // The delay is bounded at both ends: -3 gives 1000 ms, while 7 and 100 both give 30000 ms.
    QCOMPARE(SshTunnelService::reconnectDelayMs(-3), 1000);
    QCOMPARE(SshTunnelService::reconnectDelayMs(7), 30000);
    QCOMPARE(SshTunnelService::reconnectDelayMs(100), 30000);
    m_tunnels->closeTunnel();
    QCOMPARE(m_tunnels->remotePort(), quint16(0));
    QVERIFY(m_tunnels->currentHost().hostName.isEmpty());
}

void TestSshRemoteFolder::openAsyncAnswersOnce()
{
    QSignalSpy finished(m_remote.get(), &SshRemoteFolderService::openFinished);
    SshRemoteFolderRequest request;
    request.target = QStringLiteral("127.0.0.1");
    // The trailing slash is on purpose: the root in the result has to come back without it.
    request.remotePath = m_project + QStringLiteral("/");
    request.remotePort = m_host->port();
    request.connectionToken = m_host->token();
    m_remote->openAsync(request);
    m_remote->openAsync(request);
    // Checked before the event loop runs again: the second call is refused at once, inside
    // openAsync(), while the first is still under way. Answer 0 thus belongs to the second request
    // and answer 1 to the first.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<WorkspaceOpenResult>().code, QStringLiteral("busy"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, kWaitMs);
    const WorkspaceOpenResult result = finished.at(1).at(0).value<WorkspaceOpenResult>();
    QVERIFY2(result.ok, qPrintable(result.code + QLatin1Char(' ') + result.message));
    QCOMPARE(result.root, m_project);
    QVERIFY(m_remote->isRemoteOpen());
    QTRY_VERIFY_WITH_TIMEOUT(m_remote->eventBridge()->isUpgraded(), kWaitMs);
    // One more round of the event loop gives a surplus third answer the chance to show up.
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 2);
}

void TestSshRemoteFolder::openAsyncRefusals_data()
{
    QTest::addColumn<int>("remotePort");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("code");
    // Port 0 yields token_required here, while openUri() answers invalid_port for it in
    // refusalsBeforeAnyEvent(). The two entries check their input separately.
    QTest::newRow("remote port 0") << 0 << "t" << "/srv" << "token_required";
    QTest::newRow("blank token") << 1 << " " << "/srv" << "token_required";
    QTest::newRow("blank path") << 1 << "t" << "  " << "invalid_path";
}

void TestSshRemoteFolder::openAsyncRefusals()
{
    QFETCH(int, remotePort);
    QFETCH(QString, token);
    QFETCH(QString, path);
    QFETCH(QString, code);
    QSignalSpy finished(m_remote.get(), &SshRemoteFolderService::openFinished);
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    SshRemoteFolderRequest request;
    request.target = QStringLiteral("127.0.0.1");
    request.remotePath = path;
    request.remotePort = quint16(remotePort);
    request.connectionToken = token;
    m_remote->openAsync(request);
    // No wait is needed: a refusal is signalled before openAsync() returns.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<WorkspaceOpenResult>().code, code);
    QVERIFY(topics(events, QStringLiteral("ssh.")).isEmpty());
}

void TestSshRemoteFolder::refusedFolderKeepsAReusedTunnel_data()
{
    QTest::addColumn<bool>("async");
    QTest::addColumn<bool>("tunnelFirst");
    // tunnelFirst is also the expected outcome: after the refusal the tunnel is open exactly if it
    // was open before.
    QTest::newRow("blocking, tunnel opened before") << false << true;
    QTest::newRow("asynchronous, tunnel opened before") << true << true;
    QTest::newRow("blocking, tunnel of this open") << false << false;
    QTest::newRow("asynchronous, tunnel of this open") << true << false;
}

// A second folder that fails no longer cuts off the tunnel others use.
void TestSshRemoteFolder::refusedFolderKeepsAReusedTunnel()
{
    QFETCH(bool, async);
    QFETCH(bool, tunnelFirst);
    // One config serves both the early tunnel and the request, so that the folder's open finds the
    // same endpoint, port and token and can reuse the forward.
    SshHostConfig host;
    host.alias = QStringLiteral("127.0.0.1");
    host.hostName = QStringLiteral("127.0.0.1");
    if (tunnelFirst)
        QVERIFY(m_tunnels->open(host, m_host->port(), m_host->token(), 0, false).ok);
    SshRemoteFolderRequest request;
    request.hostConfig = host;
    // Never created. Port and token are good, so the tunnel comes up and only the folder itself is
    // refused.
    request.remotePath = m_project + QStringLiteral("/absent");
    request.remotePort = m_host->port();
    request.connectionToken = m_host->token();
    WorkspaceOpenResult result;
    if (async) {
        QSignalSpy finished(m_remote.get(), &SshRemoteFolderService::openFinished);
        m_remote->openAsync(request);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWaitMs);
        result = finished.at(0).at(0).value<WorkspaceOpenResult>();
    } else {
        result = m_remote->open(request);
    }
    QVERIFY(!result.ok);
    QCOMPARE(m_tunnels->isOpen(), tunnelFirst);
    QVERIFY(!m_workspace->isOpen());
}

VORLEX_TEST_MAIN(TestSshRemoteFolder)
#include "tst_sshremotefolder.moc"

// A lost host's replacement is asked for this client's folder while the GUI
// thread goes on: a new host that does not answer yet (stopped) holds nothing.
void TestSshRemoteFolder::retargetAsksTheNewHostOffTheGuiThread()
{
    QVERIFY(openProject().ok);
    {
        QFile file(m_project + QStringLiteral("/retarget.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Written straight to disk, which works because both hosts run on this machine. The block
        // closes the file, so its content is flushed before the new host reads it.
        file.write("read through the new host");
    }
    ServedProgram next(ServedProgram::Mode::Host);
    QVERIFY(next.isServing());
    const pid_t pid = pid_t(next.pid());
    // A stopped process still has its listening socket, so the kernel can accept the connection
    // while no reply comes: a host that is reachable but silent.
    QVERIFY(::kill(pid, SIGSTOP) == 0);
    // Declared after next and so destroyed before it: if a check below returns early, the process
    // is resumed before its ServedProgram is torn down.
    auto resume = qScopeGuard([pid] { ::kill(pid, SIGCONT); });
    QSignalSpy finished(m_remote.get(), &SshRemoteFolderService::retargetFinished);
    m_toolCalls.clear();
    const GuiTicker ticker(10);
    // True means only that the retarget was started; whether it succeeded comes with
    // retargetFinished.
    QVERIFY(m_remote->retargetTunneledApi(next.port(), next.token()));
    // Ticks gathered while the host is stopped show that this thread's event loop kept running.
    // The longest gap then rules out one long block between them.
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= 5, kWaitMs);
    QVERIFY2(ticker.longestGapMs() < kHangMs, qPrintable(QString::number(ticker.longestGapMs())));
    // As long as the new host has not answered, there is neither a verdict nor a new tool
    // endpoint.
    QVERIFY(finished.isEmpty());
    QVERIFY(m_toolCalls.isEmpty());
    // The process is resumed by hand now, so the guard must not send the signal a second time.
    resume.dismiss();
    ::kill(pid, SIGCONT);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    QVERIFY(finished.first().at(0).toBool());
    QVERIFY(setsClientOf(m_toolCalls, next.port(), next.token(), m_project));
    const FileIoResult read = m_workspace->fileBackend()->read(m_project + QStringLiteral("/retarget.txt"), 0, -1);
    QVERIFY2(read.ok, qPrintable(read.code + QLatin1Char(' ') + read.message));
    QCOMPARE(read.data, QByteArray("read through the new host"));
    QTRY_VERIFY_WITH_TIMEOUT(m_remote->eventBridge()->isUpgraded(), kWaitMs);
}

// A new host that will not open this client's folder gets nothing bound: the
// connection token names the host's own folder, not this client's.
void TestSshRemoteFolder::retargetRefusedBindsNothing()
{
    QVERIFY(openProject().ok);
    ServedProgram next(ServedProgram::Mode::Host);
    QVERIFY(next.isServing());
    QSignalSpy finished(m_remote.get(), &SshRemoteFolderService::retargetFinished);
    m_toolCalls.clear();
    // The call still returns true, as the token is judged only by the new host; the refusal
    // arrives as false in the signal.
    QVERIFY(m_remote->retargetTunneledApi(next.port(), next.token() + QStringLiteral("x")));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
    QVERIFY(!finished.first().at(0).toBool());
    QVERIFY(m_toolCalls.isEmpty());
    // Still this client's token at the host it had.
    FileIoResult listed;
    // The first host is still running, so a listing that succeeds shows that the backend kept its
    // old port and token.
    m_workspace->fileBackend()->list(m_project, {}, &listed);
    QVERIFY2(listed.ok, qPrintable(listed.code + QLatin1Char(' ') + listed.message));
}
