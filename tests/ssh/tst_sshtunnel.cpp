/*
 * Opens SSH forwards through a real server on loopback to a program in host mode, then breaks them
 * in several ways: the ssh child killed, the host ended, the port bound by someone else, the
 * server stopped. The service runs ssh as a child process, and clients send their requests to its
 * local port with the host's token. The tests follow the signals that result, the port used
 * afterwards and the bytes that reach a listener on a freed port. One rig and one host serve the
 * whole class, so the test that ends a host starts its own, and the test that stops the rig is
 * declared last.
 */
#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/remoteeventbridge.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/ssh/sshtunnel.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/terminal/remoteptybackend.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QDir>
#include <QThread>

#include <atomic>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {
// An upper limit in milliseconds, not a delay: a wait that uses it ends as soon as its condition
// holds.
constexpr int kWaitMs = 30000;

// Gives the process id of a running child process below the owner, or 0 when there is none.
// findChildren() searches the whole object tree, so it finds the process whether the owner holds
// it directly or through another object. With several running, the last one found wins.
qint64 forwardPid(QObject *owner)
{
    qint64 pid = 0;
    for (QProcess *child : owner->findChildren<QProcess *>()) {
        if (child->state() == QProcess::Running)
            pid = child->processId();
    }
    return pid;
}

// Another local user (nobody, where this process may become one) binding a
// port the moment it is free, recording every connection and byte.
class Squatter {
public:
    explicit Squatter(quint16 port, bool silent = false)
    {
        // Program and arguments are put together for a direct start first, and only then wrapped
        // in setpriv where that applies.
        QString program = QStringLiteral(PORT_SQUATTER);
        QStringList args{QString::number(port)};
        if (silent)
            args << QStringLiteral("silent");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        // Only root may take on another user's id. Elsewhere the squatter runs as the current
        // user, and the tests still check what reaches it.
        if (::geteuid() == 0 && !setpriv.isEmpty()) {
            // The old program name has to go into the list before it is replaced below. For port
            // 40100 the command becomes setpriv, its three options, the squatter and then 40100.
            args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + args;
            program = setpriv;
        }
        m_process.start(program, args);
    }
    // Closing its standard input asks the squatter to end, and it is killed only if it doesn't
    // within the limit. The last wait collects a killed process, so QProcess is not destroyed
    // while its child still runs.
    ~Squatter()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kWaitMs))
            m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }

    // Blocks without running this thread's event loop.
    bool waitReady()
    {
        const QDeadlineTimer deadline(kWaitMs);
        // log() gathers all output, so "ready" is found even when it arrives in pieces. The loop
        // also ends when the process exits, for instance because the port could not be bound,
        // instead of sitting out the whole limit.
        while (!log().contains("ready\n") && !deadline.hasExpired() && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        // Looks once more, because the last output may have come in after the loop's own check.
        return log().contains("ready\n");
    }
    // Moves new output into m_log and returns everything since the start, so asking repeatedly
    // loses nothing.
    QByteArray log()
    {
        m_log += m_process.readAllStandardOutput();
        return m_log;
    }
    // What reached it: hex, as the squatter prints it.
    bool received(const QByteArray &bytes) { return log().contains(bytes.toHex()); }

private:
    QProcess m_process;
    QByteArray m_log;
};
}

// The forward and the tunnel service through a real sshd on loopback, to the
// program in host mode on this same machine as the remote end.
class TestSshTunnel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void openThroughSshd();
    void wrongTokenStopsTheForward();
    void listenerTakingThePortNeverGetsTheToken();
    void killedForwardIsReportedOnce();
    void headlessTunnelWithTokenOnStandardInput();
    void listenerOwnership();
    void sharedMasterInUserConfigIsNotUsed();
    void dynamicForwardCarriesSocks();
    void remoteForwardReachedFromTheRemoteSide();
    void headlessOpenOfASshFolder();
    void openAsyncAnswersOnceAndRefusesASecond();
    void closeInterruptsAnOpeningTunnel();
    void droppedForwardReconnectsOnANewPort();
    void requestFailingAsTheForwardDiesIsTheDrop();
    void droppedTunnelSendsNothingToTheNextListener_data();
    void droppedTunnelSendsNothingToTheNextListener();
    void hostEndTakenByAnotherUserGetsNoToken_data();
    void hostEndTakenByAnotherUserGetsNoToken();
    void proofAnswersOnlyWithTheToken();
    // Stops the rig: last.
    void cycleGivesUpWhileSshdIsDown();

private:
    // Declared before the rig and the host, so the folder is destroyed after both.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshRig> m_rig;
    std::unique_ptr<ServedProgram> m_host;
    QString m_rigError;
    EventBus m_bus;
};

void TestSshTunnel::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    m_rig = std::make_unique<SshRig>(m_dir->path());
    // Unlike a warning, this makes Qt Test skip all the tests, which is why they use m_rig and
    // m_host without checking them.
    if (!m_rig->startAsClientHome(&m_rigError))
        QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));
    m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(m_host->isServing());
}

void TestSshTunnel::cleanupTestCase()
{
    m_host.reset();
    m_rig.reset();
}

void TestSshTunnel::openThroughSshd()
{
    SshTunnelService tunnels(&m_bus);
    // Local port 0 leaves the choice of a free port to the service, which reports it in localPort.
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QVERIFY2(h.ok, qPrintable(h.errorCode + QLatin1Char(' ') + h.message));
    // Both ends are on this machine. If the two ports were equal, the requests below could reach
    // the host without passing through ssh.
    QVERIFY(h.localPort != 0 && h.localPort != m_host->port());
    QCOMPARE(h.mode, QStringLiteral("host"));
    QVERIFY(tunnels.isOpen());
    QVERIFY(LocalApiClient::listenerOwnedBy(QCoreApplication::applicationPid(), 1) == false);
    const LocalApiHandshake through = LocalApiClient::getStatus({}, h.localPort, m_host->token(), 10000);
    QVERIFY(through.ok);
    tunnels.closeTunnel();
    QVERIFY(!tunnels.isOpen());
    // The host itself still runs, so a failure here shows that the earlier answer came through the
    // forward and that closing it frees the port.
    QVERIFY(!LocalApiClient::getStatus({}, h.localPort, m_host->token(), 2000).ok);
}

// The ssh part succeeds here and only the host turns the token down. The service must then take
// the working forward down again rather than leave it open behind a failed answer.
void TestSshTunnel::wrongTokenStopsTheForward()
{
    SshTunnelService tunnels(&m_bus);
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), QStringLiteral("wrong"), 0, false);
    QVERIFY(!h.ok);
    QCOMPARE(h.errorCode, QStringLiteral("token_required"));
    QVERIFY(!tunnels.isOpen());
}

// The port taken before ssh could bind it: the taker, answering on a thread
// of its own, sees no token at all.
void TestSshTunnel::listenerTakingThePortNeverGetsTheToken()
{
    // These two are shared while both threads run and so are atomic. The byte array is plain: only
    // the thief writes it, and the test reads it after wait() has seen the thread end.
    std::atomic<bool> stop{false};
    std::atomic<quint16> port{0};
    QByteArray stolen;
    // open() blocks the test's thread, so the listener needs its own to be able to answer
    // meanwhile. The server and its sockets are created, used and deleted on that thread with
    // blocking waits, without an event loop.
    std::unique_ptr<QThread> thief(QThread::create([&] {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return;
        port = server.serverPort();
        QList<QTcpSocket *> sockets;
        while (!stop) {
            // Waits for short spells only, so the loop soon gets round to the open sockets and to
            // the stop flag.
            if (server.waitForNewConnection(20)) {
                while (QTcpSocket *socket = server.nextPendingConnection())
                    sockets << socket;
            }
            for (QTcpSocket *socket : std::as_const(sockets)) {
                if (socket->waitForReadyRead(5))
                    stolen += socket->readAll();
            }
        }
        qDeleteAll(sockets);
    }));
    thief->start();
    QTRY_VERIFY_WITH_TIMEOUT(port != 0, kWaitMs);
    SshTunnelService tunnels(&m_bus);
    // Asks for the very port the thief holds, so ssh can't bind it and whatever answers there is
    // not the forward.
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), port, false);
    // Must be set before the wait below, as the loop on the other thread ends only on this flag.
    stop = true;
    QVERIFY(thief->wait(kWaitMs));
    QVERIFY(!h.ok);
    QVERIFY2(!stolen.contains(m_host->token().toUtf8()), stolen.constData());
}

// An ssh that dies without being asked to is reported through unexpectedExit, exactly once. The
// tunnel is started directly here, without the service, so nothing reconnects it.
void TestSshTunnel::killedForwardIsReportedOnce()
{
    SshTunnel tunnel;
    QSignalSpy exited(&tunnel, &SshTunnel::unexpectedExit);
    const SshTunnelStartResult r = tunnel.start(m_rig->target(), m_host->port(), 0, false, kWaitMs);
    QVERIFY2(r.ok, qPrintable(r.message));
    // Process id 0 stands for no process and must not be accepted as the owner of a port that is
    // in use.
    QVERIFY(LocalApiClient::listenerOwnedBy(0, r.localPort) == false);
    // The forward's ssh, found as the owner of its listener among our children.
    qint64 sshPid = 0;
    for (QProcess *child : tunnel.findChildren<QProcess *>())
        sshPid = child->processId();
    QVERIFY(sshPid > 0);
    QVERIFY(LocalApiClient::listenerOwnedBy(sshPid, r.localPort));
    ::kill(pid_t(sshPid), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(exited.size(), 1, kWaitMs);
    QVERIFY(!tunnel.isRunning());
    // Stopping a tunnel whose process has already gone must not report that exit a second time.
    tunnel.stop();
    QCOMPARE(exited.size(), 1);
}

void TestSshTunnel::headlessTunnelWithTokenOnStandardInput()
{
    QProcess process;
    // The "-" makes the program read the token from standard input, which keeps it out of the
    // argument list that other processes can see.
    process.start(vorlexBinary(), {"--headless", "tunnel", "--path",
                                   QStringLiteral("%1@127.0.0.1:%2").arg(m_rig->user()).arg(m_rig->port()),
                                   "--remote-port", QString::number(m_host->port()), "--connection-token", "-"});
    QVERIFY(process.waitForStarted(kWaitMs));
    // The newline ends the token, and closing the channel after it gives the program an end of
    // input instead of leaving it waiting for more.
    process.write(m_host->token().toUtf8() + '\n');
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(kWaitMs * 2));
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(process.exitCode() == 0, out.constData());
    const QJsonObject answer = QJsonDocument::fromJson(out).object();
    QVERIFY(answer.value("ok").toBool());
    QCOMPARE(answer.value("ssh_host").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(answer.value("remote_port").toInt(), int(m_host->port()));
    QVERIFY(answer.value("local_port").toInt() != int(m_host->port()));
    QCOMPARE(answer.value("mode").toString(), QStringLiteral("host"));
    // The answer is printed for the caller, so it must not repeat the secret it was given.
    QVERIFY(!out.contains(m_host->token().toUtf8()));
}

// Two processes with one listener each are checked in all four pairings, so an answer that looked
// only at whether the port is in use would fail.
void TestSshTunnel::listenerOwnership()
{
    QTcpServer mine;
    QVERIFY(mine.listen(QHostAddress::LocalHost, 0));
    QVERIFY(LocalApiClient::listenerOwnedBy(QCoreApplication::applicationPid(), mine.serverPort()));
    QVERIFY(!LocalApiClient::listenerOwnedBy(m_host->pid(), mine.serverPort()));
    QVERIFY(LocalApiClient::listenerOwnedBy(m_host->pid(), m_host->port()));
    QVERIFY(!LocalApiClient::listenerOwnedBy(QCoreApplication::applicationPid(), m_host->port()));
    mine.close();
    QVERIFY(!LocalApiClient::listenerOwnedBy(QCoreApplication::applicationPid(), mine.serverPort()));
}

// A user's config asking for a shared, persisting master: the forward stays
// this child's own, so its listener is found and the tunnel opens.
void TestSshTunnel::sharedMasterInUserConfigIsNotUsed()
{
    const QString config = m_rig->clientHome() + QStringLiteral("/.ssh/config");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // arg() fills in %1 only; %r, %h and %p are not numbered places and stay for ssh to expand.
    file.write(QStringLiteral("Host *\n  ControlMaster auto\n  ControlPath %1/cm-%r@%h:%p\n  ControlPersist 60\n")
                   .arg(m_dir->path())
                   .toUtf8());
    file.close();
    SshTunnelService tunnels(&m_bus);
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    // Removed before the first check that could return from the test, so that later tests don't
    // pick up the shared master settings.
    QFile::remove(config);
    QVERIFY2(h.ok, qPrintable(h.errorCode + QLatin1Char(' ') + h.message));
    // With a persisting master, the listener would belong to a background ssh that is not our
    // child. Finding it under our own child's id shows that the settings were overridden.
    QVERIFY(LocalApiClient::listenerOwnedBy(forwardPid(&tunnels), h.localPort));
    tunnels.closeTunnel();
}

void TestSshTunnel::dynamicForwardCarriesSocks()
{
    SshTunnel tunnel;
    // A dynamic forward has no fixed destination, since each SOCKS request names its own. The
    // remote port is therefore 0, and the other 0 lets a local port be chosen.
    const SshTunnelStartResult r =
        tunnel.startForward(m_rig->target(), SshCommand::Dynamic, 0, 0, false, kWaitMs);
    QVERIFY2(r.ok, qPrintable(r.message));
    const ProcessRun curl = runProgram(
        QStringLiteral("curl"),
        {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--socks5", QStringLiteral("127.0.0.1:%1").arg(r.localPort),
         QStringLiteral("http://127.0.0.1:%1/v1/status").arg(m_host->port())});
    // The request carries no token, so 401 is the host's own refusal and proves that it was
    // reached through the proxy. curl prints 000 when it gets no HTTP answer.
    QCOMPARE(curl.out, QByteArray("401"));
    tunnel.stop();
}

// The remote end listens on its loopback port; here the remote side is this
// same machine, so a connection to that port reaches the host through ssh.
void TestSshTunnel::remoteForwardReachedFromTheRemoteSide()
{
    const quint16 remote = SshTunnel::allocateLoopbackPort();
    SshTunnel tunnel;
    // For a remote forward the first port is the one opened on the far side and the second is
    // where connections to it are delivered. With remote port 40200 and the host on 40100, a
    // client of 40200 talks to 40100.
    const SshTunnelStartResult r =
        tunnel.startForward(m_rig->target(), SshCommand::Remote, remote, m_host->port(), false, kWaitMs);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.remotePort, remote);
    QTRY_VERIFY_WITH_TIMEOUT(LocalApiClient::getStatus({}, remote, m_host->token(), 5000).ok, kWaitMs);
    tunnel.stop();
}

void TestSshTunnel::headlessOpenOfASshFolder()
{
    // A percent sign in the name tests the encoding: it must travel as %25 in the URI and come
    // back as a single character.
    const QString folder = m_dir->path() + QStringLiteral("/50%");
    QVERIFY(QDir().mkpath(folder));
    // The answer is compared with the path after symbolic links are resolved, as the temporary
    // folder may itself be reached through one.
    const QString canonical = QDir(folder).canonicalPath();
    // The URI names no port: an alias of the user's config carries it.
    const QString config = m_rig->clientHome() + QStringLiteral("/.ssh/config");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The key is stored under the address and port, not under the name rig. HostKeyAlias points
    // ssh at that entry, so the new alias does not look like an unknown host.
    file.write(QStringLiteral("Host rig\n  HostName 127.0.0.1\n  Port %1\n  User %2\n  HostKeyAlias [127.0.0.1]:%1\n")
                   .arg(m_rig->port())
                   .arg(m_rig->user())
                   .toUtf8());
    file.close();
    QProcess process;
    // mid(1) drops the leading slash, because the prefix already ends with one. Slashes are exempt
    // from encoding so the path keeps its folders.
    process.start(vorlexBinary(),
                  {"--headless", "open", "--path",
                   QStringLiteral("ssh+rig:///") + QString::fromLatin1(QUrl::toPercentEncoding(canonical.mid(1), "/")),
                   "--remote-port", QString::number(m_host->port()), "--connection-token", "-"});
    QVERIFY(process.waitForStarted(kWaitMs));
    process.write(m_host->token().toUtf8() + '\n');
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(kWaitMs * 2));
    QFile::remove(config);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(process.exitCode() == 0, out.constData());
    const QJsonObject workspace = QJsonDocument::fromJson(out).object().value("workspace").toObject();
    QCOMPARE(workspace.value("scheme").toString(), QStringLiteral("ssh"));
    QCOMPARE(workspace.value("root").toString(), canonical);
    QVERIFY(!out.contains(m_host->token().toUtf8()));
}

// Only one open may run at a time. The second call is answered as busy before it returns, so its
// answer is recorded ahead of that of the first, which goes on undisturbed.
void TestSshTunnel::openAsyncAnswersOnceAndRefusesASecond()
{
    SshTunnelService tunnels(&m_bus);
    QSignalSpy finished(&tunnels, &SshTunnelService::openFinished);
    tunnels.openAsync(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    tunnels.openAsync(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<SshTunnelHandshake>().errorCode, QStringLiteral("busy"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, kWaitMs);
    const SshTunnelHandshake h = finished.at(1).at(0).value<SshTunnelHandshake>();
    QVERIFY2(h.ok, qPrintable(h.errorCode + QLatin1Char(' ') + h.message));
    QCOMPARE(tunnels.localPort(), h.localPort);
    QVERIFY(LocalApiClient::getStatus({}, h.localPort, m_host->token(), 10000).ok);
    tunnels.closeTunnel();
    // Closing an established tunnel is not the answer to an open, so nothing is added here.
    QCOMPARE(finished.size(), 2);
}

// One failed answer at once; the open's later steps never adopt the target.
void TestSshTunnel::closeInterruptsAnOpeningTunnel()
{
    SshTunnelService tunnels(&m_bus);
    QSignalSpy finished(&tunnels, &SshTunnelService::openFinished);
    tunnels.openAsync(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QVERIFY(finished.isEmpty());
    tunnels.closeTunnel();
    // The interrupted open is answered from within closeTunnel(), with no event loop in between.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<SshTunnelHandshake>().errorCode, QStringLiteral("tunnel_closed"));
    // A later open runs normally and is answered once.
    tunnels.openAsync(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, kWaitMs);
    QVERIFY(finished.at(1).at(0).value<SshTunnelHandshake>().ok);
    // The interrupted open's continuation has run by now and did nothing.
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 2);
    tunnels.closeTunnel();
    // Closing also forgets the target, so the service has nothing left to reconnect to.
    QVERIFY(tunnels.currentHost().hostName.isEmpty());
    QVERIFY(!tunnels.isOpen());
}

void TestSshTunnel::droppedForwardReconnectsOnANewPort()
{
    SshTunnelService tunnels(&m_bus);
    // Scales the pauses between attempts down to one percent, so the cycle runs through its normal
    // steps without the long waits.
    tunnels.setReconnectDelayPercent(1);
    const SshTunnelHandshake first = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QVERIFY(first.ok);
    QSignalSpy dropped(&tunnels, &SshTunnelService::dropped);
    QSignalSpy reconnecting(&tunnels, &SshTunnelService::reconnecting);
    QSignalSpy reconnected(&tunnels, &SshTunnelService::reconnected);
    const qint64 pid = forwardPid(&tunnels);
    // Guards the kill below: process id 0 would send the signal to this test's own process group.
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, kWaitMs);
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(reconnecting.at(0).at(0).toInt(), 1);
    const quint16 port = reconnected.at(0).at(0).value<quint16>();
    QVERIFY(port != 0);
    QCOMPARE(tunnels.localPort(), port);
    // The token is kept across the drop, and the new forward is useful only because the same host
    // still accepts it.
    QCOMPARE(tunnels.connectionToken(), m_host->token());
    QVERIFY(LocalApiClient::getStatus({}, port, m_host->token(), 10000).ok);
    // A stop by close never starts the cycle.
    tunnels.closeTunnel();
    QCoreApplication::processEvents();
    // closeTunnel() ends the new ssh as well. That end is expected, so it must not count as a
    // second drop once its events have been handled.
    QCOMPARE(dropped.size(), 1);
    QVERIFY(!tunnels.isReconnecting());
}

// A request through the forward fails as its ssh dies (the socket closes
// with no answer to the proof), and that failure is handled before the
// child's end comes through the event loop: it is the drop, which reconnects
// to the same host, not a far end that failed to prove itself.
void TestSshTunnel::requestFailingAsTheForwardDiesIsTheDrop()
{
    SshTunnelService tunnels(&m_bus);
    tunnels.setReconnectDelayPercent(1);
    const SshTunnelHandshake first = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QVERIFY(first.ok);
    QSignalSpy dropped(&tunnels, &SshTunnelService::dropped);
    QSignalSpy reconnected(&tunnels, &SshTunnelService::reconnected);
    QSignalSpy lost(&tunnels, &SshTunnelService::hostLost);
    const qint64 pid = forwardPid(&tunnels);
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), SIGKILL);
    // Ended, and not yet reaped: no event is handled meanwhile.
    QElapsedTimer waited;
    waited.start();
    // Zeroed at the start, since waitid() with WNOHANG can return success with no child ended. A
    // process id that is still 0 then means to keep waiting.
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be collected later by QProcess, which still needs its exit
    // status. Yielding instead of running the event loop keeps the service from hearing of the
    // exit, and that gap is what this test is about.
    while ((::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
           && waited.elapsed() < kWaitMs)
        QThread::yieldCurrentThread();
    QCOMPARE(info.si_pid, pid_t(pid));
    // Reports, as a failed request would, that the host behind this port did not prove itself. The
    // service has to notice that its ssh is already dead and treat this as a drop, so hostLost
    // stays silent and the token is kept.
    LocalApiClient::hostUnproved(first.localPort);
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, kWaitMs);
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(lost.size(), 0);
    QCOMPARE(tunnels.connectionToken(), m_host->token());
    QVERIFY(LocalApiClient::getStatus({}, tunnels.localPort(), m_host->token(), 10000).ok);
    tunnels.closeTunnel();
}

// The forward's ssh killed and its port taken by another user, before or
// after this process has seen the exit: no client of the tunnel (files,
// events, terminals, plain requests as git and language servers send them)
// sends that listener a byte, no answer of it is taken, and the clients work
// again once moved to the new tunnel's port.
void TestSshTunnel::droppedTunnelSendsNothingToTheNextListener_data()
{
    // True lets the event loop run until the drop is reported before the port is taken. False has
    // the port taken while the service still believes its tunnel is up.
    QTest::addColumn<bool>("dropSeenFirst");
    QTest::newRow("port taken after the drop is seen") << true;
    QTest::newRow("port taken before the drop is seen") << false;
}

void TestSshTunnel::droppedTunnelSendsNothingToTheNextListener()
{
    QFETCH(bool, dropSeenFirst);
    const QString project = m_dir->path() + QStringLiteral("/squat-project");
    QVERIFY(QDir().mkpath(project));
    {
        // The inner block closes the file, so its content is on disk before the host is asked to
        // read it.
        QFile file(project + QStringLiteral("/hello.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("from the host");
    }
    const QString token = m_host->token();
    SshTunnelService tunnels(&m_bus);
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), token, 0, false);
    QVERIFY2(h.ok, qPrintable(h.errorCode + QLatin1Char(' ') + h.message));
    const quint16 old = h.localPort;
    QVERIFY(LocalApiClient::request({}, old, token, "POST", QStringLiteral("/v1/projects/open"),
                                    {{"path", project}}, 10000)
                .ok);
    // Files and events are both used once while the tunnel works, so the failures further down
    // come from the drop and not from a client that never worked.
    RemoteFileBackend files(QString(), old, token);
    files.setRoot(project);
    QCOMPARE(files.read(project + QStringLiteral("/hello.txt"), 0, -1).data, QByteArray("from the host"));
    RemoteEventBridge events(&m_bus);
    QSignalSpy hostEvents(&events, &RemoteEventBridge::hostEvent);
    events.start(QString(), old, token);
    QTRY_VERIFY_WITH_TIMEOUT(events.isUpgraded(), kWaitMs);

    QSignalSpy dropped(&tunnels, &SshTunnelService::dropped);
    QSignalSpy reconnected(&tunnels, &SshTunnelService::reconnected);
    const qint64 pid = forwardPid(&tunnels);
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), SIGKILL);
    if (dropSeenFirst)
        QTRY_COMPARE_WITH_TIMEOUT(dropped.size(), 1, kWaitMs);
    // Killing ssh freed this port, and the clients above still point at it.
    Squatter squatter(old);
    QVERIFY2(squatter.waitReady(), squatter.log().constData());
    // Confirms the case being tested: waitReady() has not run the event loop, so the exit is still
    // unseen when the first request goes out.
    if (!dropSeenFirst)
        QCOMPARE(dropped.size(), 0);

    // Has to fail in both rows. With the drop unseen, the refusal can't rest on the dropped signal
    // and must come from a check made for this request.
    const LocalApiResponse git = LocalApiClient::request(
        {}, old, token, "POST", QStringLiteral("/v1/git/run"), {{"args", QJsonArray{"status"}}}, 10000);
    QCOMPARE(git.error, QStringLiteral("tunnel_down"));
    const FileIoResult read = files.read(project + QStringLiteral("/hello.txt"), 0, -1);
    QVERIFY(!read.ok);
    QCOMPARE(read.code, QStringLiteral("tunnel_down"));
    QVERIFY(read.data.isEmpty());
    // A terminal opened only now takes the same path: it gets the old port and must fail to start
    // instead of connecting to the listener.
    RemotePtyBackend terminal(QString(), old, token);
    QSignalSpy terminalFailed(&terminal, &IPtyBackend::startFailed);
    terminal.start(project, 80, 24);
    QTRY_COMPARE_WITH_TIMEOUT(terminalFailed.size(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(dropped.size(), 1, kWaitMs);

    // The old port stays fenced through the reconnect, which the event
    // bridge's own retries (half a second on) outwait.
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, kWaitMs);
    const quint16 port = reconnected.at(0).at(0).value<quint16>();
    // The old port is still held by the squatter, so the new forward has to listen somewhere else.
    QVERIFY(port != old);
    QVERIFY(LocalApiClient::isFenced({}, old));
    QCOMPARE(LocalApiClient::getStatus({}, old, token, 5000).error, QStringLiteral("tunnel_down"));
    // Clients keep the port they were given and have to be pointed at the new one. The file
    // backend keeps its root, so the same path can be read straight away.
    files.setEndpoint(QString(), port, token);
    QCOMPARE(files.read(project + QStringLiteral("/hello.txt"), 0, -1).data, QByteArray("from the host"));
    events.start(QString(), port, token);
    QTRY_VERIFY_WITH_TIMEOUT(events.isUpgraded(), kWaitMs);
    QVERIFY(LocalApiClient::getStatus({}, port, token, 10000).ok);

    for (const QList<QVariant> &event : std::as_const(hostEvents))
        QVERIFY(event.at(3).toLongLong() != 999999);
    // Stricter than the token check after it: not a single byte may arrive, whatever it contains.
    // In the row where the drop is unseen, a bare connection is allowed.
    QVERIFY2(!squatter.log().contains("data "), squatter.log().constData());
    QVERIFY(!squatter.received(token.toUtf8()));
    // Seen in time, the drop leaves nothing to connect at all.
    if (dropSeenFirst)
        QVERIFY2(!squatter.log().contains("conn"), squatter.log().constData());
    tunnels.closeTunnel();
}

// The host ends while its tunnel lives and another user binds the host's
// freed port on the remote machine: ssh forwards every new connection there.
// Nothing that carries the token reaches that listener, none of its answers
// is taken, the tunnel closes and says the host is lost, and a host started
// anew (by another client) is reached through a new tunnel.
void TestSshTunnel::hostEndTakenByAnotherUserGetsNoToken_data()
{
    // The signal decides whether the host can shut down in order (SIGTERM) or ends at once
    // (SIGKILL). The other columns say whether a new host is started meanwhile and whether the
    // listener stays mute.
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("restarted");
    QTest::addColumn<bool>("silent");
    QTest::newRow("host stopped (Kill Remote Host)") << int(SIGTERM) << false << false;
    QTest::newRow("host crashed") << int(SIGKILL) << false << false;
    QTest::newRow("host restarted by another client") << int(SIGTERM) << true << false;
    QTest::newRow("host crashed, the listener never answers") << int(SIGKILL) << false << true;
}

void TestSshTunnel::hostEndTakenByAnotherUserGetsNoToken()
{
    QFETCH(int, signal);
    QFETCH(bool, restarted);
    QFETCH(bool, silent);
    const QString project = m_dir->path() + QStringLiteral("/far-end-project");
    QVERIFY(QDir().mkpath(project));
    {
        QFile file(project + QStringLiteral("/hello.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("from the host");
    }
    // This test ends its host, so it starts one of its own and leaves the shared m_host to the
    // other tests.
    auto host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(host->isServing());
    // Token and port are copied now because both are needed after the process has ended.
    const QString token = host->token();
    const quint16 remotePort = host->port();
    SshTunnelService tunnels(&m_bus);
    QSignalSpy lost(&tunnels, &SshTunnelService::hostLost);
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), remotePort, token, 0, false);
    QVERIFY2(h.ok, qPrintable(h.errorCode + QLatin1Char(' ') + h.message));
    QVERIFY(LocalApiClient::request({}, h.localPort, token, "POST", QStringLiteral("/v1/projects/open"),
                                    {{"path", project}}, 10000)
                .ok);
    RemoteFileBackend files(QString(), h.localPort, token);
    files.setRoot(project);
    QCOMPARE(files.read(project + QStringLiteral("/hello.txt"), 0, -1).data, QByteArray("from the host"));
    RemoteEventBridge events(&m_bus);
    QSignalSpy hostEvents(&events, &RemoteEventBridge::hostEvent);
    events.start(QString(), h.localPort, token);
    QTRY_VERIFY_WITH_TIMEOUT(events.isUpgraded(), kWaitMs);

    ::kill(pid_t(host->pid()), signal);
    // The port is free only once the process is gone, and the squatter can't bind it earlier.
    QVERIFY(host->process().waitForFinished(kWaitMs));
    std::unique_ptr<ServedProgram> next;
    if (restarted) {
        // Stands for a host that another client started: a new process with its own port and
        // token, of which the open tunnel knows nothing.
        next = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
        QVERIFY(next->isServing());
    }
    Squatter squatter(remotePort, silent);
    QVERIFY2(squatter.waitReady(), squatter.log().constData());
    // The ssh child is still alive, so the service has no sign yet that the far end has changed.
    // Only a request can find that out.
    QVERIFY(tunnels.isOpen());

    // A kept socket may still lead to the ended host; any new one meets the proof.
    const LocalApiResponse git = LocalApiClient::request(
        {}, h.localPort, token, "POST", QStringLiteral("/v1/git/run"), {{"args", QJsonArray{"status"}}}, 10000);
    // No fixed error code is expected, since the request may fail on a socket kept from before or
    // on the proof asked of a new one.
    QVERIFY(!git.ok);
    const FileIoResult read = files.read(project + QStringLiteral("/hello.txt"), 0, -1);
    QVERIFY(!read.ok);
    QVERIFY(read.data.isEmpty());
    RemotePtyBackend terminal(QString(), h.localPort, token);
    QSignalSpy terminalFailed(&terminal, &IPtyBackend::startFailed);
    terminal.start(project, 80, 24);
    QTRY_COMPARE_WITH_TIMEOUT(terminalFailed.size(), 1, kWaitMs);
    // Several clients run into the same ended host, yet the loss is announced once, and the tunnel
    // is closed with it.
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kWaitMs);
    QVERIFY(!tunnels.isOpen());
    // The local port stays fenced after the close, so a client that still holds the old number is
    // refused.
    QCOMPARE(LocalApiClient::getStatus({}, h.localPort, token, 5000).error, QStringLiteral("tunnel_down"));
    // The listener was asked to prove itself, and no more.
    QVERIFY2(squatter.received(QByteArray(LocalApiClient::kProofPath.data())), squatter.log().constData());

    if (restarted) {
        // The window prepares the host again and finds the new run.
        const SshTunnelHandshake again = tunnels.open(m_rig->target(), next->port(), next->token(), 0, false);
        QVERIFY2(again.ok, qPrintable(again.errorCode + QLatin1Char(' ') + again.message));
        QVERIFY(LocalApiClient::request({}, again.localPort, next->token(), "POST",
                                        QStringLiteral("/v1/projects/open"), {{"path", project}}, 10000)
                    .ok);
        // Port and token both change here, as the new host has a token of its own.
        files.setEndpoint(QString(), again.localPort, next->token());
        QCOMPARE(files.read(project + QStringLiteral("/hello.txt"), 0, -1).data, QByteArray("from the host"));
    }
    tunnels.closeTunnel();
    for (const QList<QVariant> &event : std::as_const(hostEvents))
        QVERIFY(event.at(3).toLongLong() != 999999);
    // The listener may see the request for a proof, which holds no secret. These checks rule out
    // the token, both header names that could carry it, and the paths of the file and event
    // requests.
    QVERIFY2(!squatter.received(token.toUtf8()), squatter.log().constData());
    QVERIFY2(!squatter.received("Authorization"), squatter.log().constData());
    QVERIFY2(!squatter.received("x-vorlex-token"), squatter.log().constData());
    QVERIFY2(!squatter.received("/v1/files"), squatter.log().constData());
    QVERIFY2(!squatter.received("/v1/events"), squatter.log().constData());
    // Counted again at the end, because neither opening the new tunnel nor closing it may report
    // another loss.
    QCOMPARE(lost.size(), 1);
}

// The host answers a challenge with the digest of its own token, to anyone
// and before any token; a wrong token's digest never matches.
void TestSshTunnel::proofAnswersOnlyWithTheToken()
{
    const QByteArray challenge = LocalApiClient::newChallenge();
    // Connects with an empty token, as the proof has to be given before the client reveals
    // anything.
    ServedConnection plain(m_host->port(), QString());
    const ServedAnswer answer = plain.request("GET", QString(LocalApiClient::kProofPath), {},
                                              {{"x-vorlex-challenge", challenge}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(LocalApiClient::readProofAnswer(answer.body, m_host->token(), challenge),
             LocalApiClient::ProofAnswer::Proved);
    // One character more makes a different token. The answer is well formed but its digest does
    // not match, which is reported apart from a body that is no proof at all.
    QCOMPARE(LocalApiClient::readProofAnswer(answer.body, m_host->token() + QLatin1Char('0'), challenge),
             LocalApiClient::ProofAnswer::OtherKey);
    // The digest covers the challenge too, so an answer recorded earlier is worthless against a
    // new challenge.
    QCOMPARE(LocalApiClient::readProofAnswer(answer.body, m_host->token(), LocalApiClient::newChallenge()),
             LocalApiClient::ProofAnswer::OtherKey);
    // Valid JSON without a proof in it: whatever sent this is not a host that knows the exchange.
    QCOMPARE(LocalApiClient::readProofAnswer("{\"content\":\"squatted\"}", m_host->token(), challenge),
             LocalApiClient::ProofAnswer::Refuted);
    // The same connection still needs the token for anything else.
    QCOMPARE(plain.request("GET", QStringLiteral("/v1/status")).status, 401);
    // A challenge of the wrong form is turned down with 400 instead of being digested.
    ServedConnection bad(m_host->port(), QString());
    QCOMPARE(bad.request("GET", QString(LocalApiClient::kProofPath), {}, {{"x-vorlex-challenge", "short"}}).status,
             400);
}

// With the server gone every attempt has to fail, so the cycle runs to its end and stops by
// itself. What must remain is a fenced old port and a remembered target that can be retried.
void TestSshTunnel::cycleGivesUpWhileSshdIsDown()
{
    SshTunnelService tunnels(&m_bus);
    tunnels.setReconnectDelayPercent(1);
    const SshTunnelHandshake first = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QVERIFY(first.ok);
    QSignalSpy reconnecting(&tunnels, &SshTunnelService::reconnecting);
    QSignalSpy failed(&tunnels, &SshTunnelService::reconnectFailed);
    const qint64 pid = forwardPid(&tunnels);
    // The server goes first; otherwise the first attempt after the kill might still get through.
    m_rig->stop();
    ::kill(pid_t(pid), SIGKILL);
    Squatter squatter(first.localPort);
    QVERIFY2(squatter.waitReady(), squatter.log().constData());
    // Allows four times the usual limit, because the whole series of attempts has to fail before
    // this signal comes.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kWaitMs * 4);
    // Given up, nothing goes to the old port, now another user's.
    QCOMPARE(LocalApiClient::getStatus({}, first.localPort, m_host->token(), 5000).error,
             QStringLiteral("tunnel_down"));
    RemoteFileBackend files(QString(), first.localPort, m_host->token());
    QCOMPARE(files.stat(m_dir->path()).exists, false);
    QVERIFY2(!squatter.received(m_host->token().toUtf8()), squatter.log().constData());
    QVERIFY2(!squatter.log().contains("data "), squatter.log().constData());
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("reconnect_failed"));
    QList<int> attempts;
    for (const QList<QVariant> &args : reconnecting)
        attempts << args.at(0).toInt();
    // Nine signals for eight attempts: number 1 is announced twice, then 2 to 8 once each. The
    // outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    QCOMPARE(attempts, (QList<int>{1, 1, 2, 3, 4, 5, 6, 7, 8}));
    QVERIFY(!tunnels.isReconnecting());
    // Remembered still: a later retry starts a fresh cycle at once.
    QCOMPARE(tunnels.connectionToken(), m_host->token());
    // Emptied so that the next signal counted belongs to the retry, which announces itself with 0
    // before retryIfNeeded() returns.
    reconnecting.clear();
    tunnels.retryIfNeeded();
    QCOMPARE(reconnecting.size(), 1);
    QCOMPARE(reconnecting.at(0).at(0).toInt(), 0);
    // Ends the fresh cycle, which would otherwise go on trying a server that is no longer there.
    tunnels.closeTunnel();
}

VORLEX_TEST_MAIN(TestSshTunnel)
#include "tst_sshtunnel.moc"
